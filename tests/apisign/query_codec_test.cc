// The fast kernels of the query form against their plain references:
// decoding in place, escaping, counting segments and sorting names.
#include "apisign/query_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apisign/kernels.h"
#include "apisign/name_order.h"
#include "reference.h"

namespace apisign::detail {
namespace {

using detail::Decoded;

// Texts of every length up to a few blocks, from a small alphabet in which
// escapes, bad escapes, blanks and ";" are frequent, so that every kind of
// stop falls at every place of a 64-byte block and across its end.
std::vector<std::string> DecodeInputs() {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {
      "a",        "b",   "+", "%41", "%7e", "%2B",  "%",
      "%4",       "%g1", ";", "&",   "=",   "\xff", std::string(1, '\0'),
      "abcdefgh", "%%41"};
  std::vector<std::string> inputs;
  for (int i = 0; i < 6000; ++i) {
    std::string s;
    const size_t length = rng() % 220;
    // Mostly clean text, so that the first stop comes late.
    const size_t clean = rng() % 4 == 0 ? 4 : 8;
    while (s.size() < length)
      s += pieces[rng() % (rng() % 3 == 0 ? 16 : clean)];
    inputs.push_back(s);
  }
  return inputs;
}

// Every variant's register clear runs on this processor, and a register
// holding bytes before it holds none after (x86-64, where it has registers
// to clear; xmm5, which every x86-64 calling convention lets a callee
// change: on Windows xmm6-15 are the caller's, kept across calls).
TEST(Kernels, VectorRegisterClearsRun) {
  std::vector<const detail::Kernels*> variants = detail::AvailableKernels();
  variants.push_back(&detail::ActiveKernels());
  for (const detail::Kernels* variant : variants) {
#if defined(__x86_64__) && defined(__GNUC__)
    alignas(16) unsigned char bytes[16];
    std::memset(bytes, 0x5A, sizeof bytes);
    __asm__ __volatile__("movdqu %0, %%xmm5" : : "m"(bytes) : "xmm5");
    variant->clear_vector_registers();
    __asm__ __volatile__("movdqu %%xmm5, %0" : "=m"(bytes) : : "memory");
    EXPECT_EQ(std::count(bytes, bytes + 16, 0), 16) << variant->name;
#else
    variant->clear_vector_registers();
#endif
  }
}

// Every decoding variant this build has and this processor runs, and the
// one chosen for the process.
TEST(Kernels, DecodingAgreesWithTheReference) {
  std::vector<const detail::Kernels*> variants = detail::AvailableKernels();
  ASSERT_FALSE(variants.empty());
  EXPECT_EQ(variants.front()->name, "portable");
  variants.push_back(&detail::ActiveKernels());
  for (const std::string& text : DecodeInputs()) {
    for (auto [variant, watch] : [&variants] {
           std::vector<std::pair<const detail::Kernels*, bool>> all;
           for (const detail::Kernels* k : variants) {
             all.emplace_back(k, false);
             all.emplace_back(k, true);
           }
           return all;
         }()) {
      std::string want = text;
      char* in = want.data();
      char* out = want.data();
      const Decoded d = detail::DecodeInPlaceReference(
          &in, want.data() + want.size(), &out, watch);
      const auto read = static_cast<size_t>(in - want.data());
      const auto written = static_cast<size_t>(out - want.data());

      std::string got = text;
      in = got.data();
      out = got.data();
      ASSERT_EQ(variant->decode(&in, got.data() + got.size(), &out, watch), d)
          << variant->name << " " << text;
      ASSERT_EQ(static_cast<size_t>(in - got.data()), read) << text;
      ASSERT_EQ(got.substr(0, written), want.substr(0, written)) << text;
      // From where it stopped on, the text is as it was.
      ASSERT_EQ(got.substr(read), text.substr(read)) << text;
    }
  }
}

TEST(Kernels, EscapingAgreesWithTheReference) {
  std::mt19937 rng(8);
  for (size_t n = 0; n < 300; ++n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
    if (n % 3 == 0) {  // mostly bytes written as they are
      for (char& c : s) c = "aZ9-._~ %"[static_cast<unsigned char>(c) % 9];
    }
    std::string want(3 * n, '\0');
    want.resize(static_cast<size_t>(
        detail::WriteEscapedReference(want.data(), s) - want.data()));
    ASSERT_EQ(detail::EscapedSize(s), want.size()) << n;
    std::string got(want.size(), '\0');
    ASSERT_EQ(detail::WriteEscaped(got.data(), s), got.data() + got.size());
    ASSERT_EQ(got, want) << n;
  }
  // Long texts all of one kind: every counting block full.
  EXPECT_EQ(detail::EscapedSize(std::string(1000, 'a')), 1000u);
  EXPECT_EQ(detail::EscapedSize(std::string(1000, '%')), 3000u);
  // The reference itself, on each kind of byte.
  std::string out(32, '\0');
  out.resize(static_cast<size_t>(
      detail::WriteEscapedReference(out.data(), " aZ9-._~*%\xff") -
      out.data()));
  EXPECT_EQ(out, "+aZ9-._~%2A%25%FF");
}

// Segments counted by a plain model: cut at every "&", count the ones
// that are not empty.
size_t CountSegmentsModel(std::string_view text) {
  size_t count = 0;
  size_t length = 0;  // of the segment so far
  for (char c : text) {
    if (c == '&') {
      count += length > 0;
      length = 0;
    } else {
      ++length;
    }
  }
  return count + (length > 0);
}

TEST(CountSegments, AgreesWithAModel) {
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Long segments, short ones and runs of "&".
    const int kind = i % 3;
    for (size_t n = rng() % (kind == 0 ? 20000 : 400); n > 0; --n) {
      const unsigned r = rng() % 100;
      s.push_back(kind == 0 ? (r < 1 ? '&' : 'x') : (r < 40 ? '&' : 'y'));
    }
    ASSERT_EQ(detail::CountSegments(s), CountSegmentsModel(s)) << i;
  }
  EXPECT_EQ(detail::CountSegments("&a&&bc&"), 2u);
  EXPECT_EQ(detail::CountSegments("a"), 1u);
  std::string alternating;
  for (int i = 0; i < 1000; ++i) alternating += "a&";
  EXPECT_EQ(detail::CountSegments(alternating), 1000u);
  EXPECT_EQ(detail::CountSegments(""), 0u);
}

// Names alike in their first eight bytes or more, prefixes of each other,
// the same names again, and bytes from all over the range, in numbers on
// both sides of the size where the sort changes its method; the numbers
// given in order (as the fields are read) and shuffled. The same names come
// by number, and each after the first is counted.
TEST(SortByName, AgreesWithTheReference) {
  std::mt19937 rng(10);
  const std::string alphabet = std::string(
      "\x00\x01"
      "a\x7f\x80\xff",
      6);
  std::string every_byte;  // keys too wide for 32 bits
  for (int c = 0; c < 256; ++c) every_byte.push_back(static_cast<char>(c));
  const std::string stems[] = {"", "k", "prefix__", "prefix__prefix__"};
  for (const std::string& bytes : {alphabet, every_byte})
    for (size_t count : {0, 1, 2, 50, 64, 65, 3000}) {
      std::vector<std::string> names;
      for (size_t i = 0; i < count; ++i) {
        std::string name = stems[rng() % 4];
        for (unsigned len = rng() % 11; len > 0; --len)
          name.push_back(bytes[rng() % bytes.size()]);
        names.push_back(name);
      }
      const auto name_of = [](const void* owner, uint32_t id) {
        return std::string_view(
            (*static_cast<const std::vector<std::string>*>(owner))[id]);
      };
      for (bool shuffled : {false, true}) {
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < count; ++i) want.push_back(i);
        if (shuffled) std::shuffle(want.begin(), want.end(), rng);
        std::vector<uint32_t> got = want;
        detail::SortByNameReference(want, name_of, &names);
        const size_t repeats = detail::SortByName(got, name_of, &names);
        ASSERT_EQ(got, want) << count << " " << shuffled;
        size_t want_repeats = 0;
        for (size_t i = 1; i < count; ++i) {
          want_repeats += names[want[i]] == names[want[i - 1]];
        }
        ASSERT_EQ(repeats, want_repeats) << count << " " << shuffled;
      }
    }
}

}  // namespace
}  // namespace apisign::detail
