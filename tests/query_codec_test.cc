// The fast kernels of the query form against their plain references:
// decoding in place, escaping, counting segments and sorting names.
#include "query_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "name_order.h"

namespace api {
namespace {

using codec::Decoded;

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

// With the AVX-512 kernels (where the processor has them) and without.
class Kernels : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override { codec::UseWideKernels(GetParam()); }
  void TearDown() override { codec::UseWideKernels(true); }
};

INSTANTIATE_TEST_SUITE_P(WideOrNot, Kernels, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Wide" : "Narrow";
                         });

TEST_P(Kernels, DecodingAgreesWithTheReference) {
  for (const std::string& text : DecodeInputs()) {
    for (bool watch : {false, true}) {
      std::string want = text;
      char* in = want.data();
      char* out = want.data();
      const Decoded d = codec::DecodeInPlaceReference(
          &in, want.data() + want.size(), &out, watch);
      const auto read = static_cast<size_t>(in - want.data());
      const auto written = static_cast<size_t>(out - want.data());

      std::string got = text;
      in = got.data();
      out = got.data();
      ASSERT_EQ(codec::DecodeInPlace(&in, got.data() + got.size(), &out, watch),
                d)
          << text;
      ASSERT_EQ(static_cast<size_t>(in - got.data()), read) << text;
      ASSERT_EQ(got.substr(0, written), want.substr(0, written)) << text;
      // From where it stopped on, the text is as it was.
      ASSERT_EQ(got.substr(read), text.substr(read)) << text;
    }
  }
}

TEST_P(Kernels, EscapingAgreesWithTheReference) {
  std::mt19937 rng(8);
  for (size_t n = 0; n < 300; ++n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(rng()));
    if (n % 3 == 0) {  // mostly bytes written as they are
      for (char& c : s) c = "aZ9-._~ %"[static_cast<unsigned char>(c) % 9];
    }
    const size_t size = codec::EscapedSizeReference(s);
    ASSERT_EQ(codec::EscapedSize(s), size) << n;
    std::string want(size, '\0');
    std::string got(size, '\0');
    ASSERT_EQ(codec::WriteEscapedReference(want.data(), s), want.data() + size);
    ASSERT_EQ(codec::WriteEscaped(got.data(), s), got.data() + size);
    ASSERT_EQ(got, want) << n;
  }
  // The reference itself, on each kind of byte.
  std::string out(32, '\0');
  out.resize(static_cast<size_t>(
      codec::WriteEscapedReference(out.data(), " aZ9-._~*%\xff") - out.data()));
  EXPECT_EQ(out, "+aZ9-._~%2A%25%FF");
}

// Decodes the segment at the start of `text` with the kernel and with the
// reference, each into a copy of the text with `lead` bytes before it (the
// output goes `back` bytes before the segment, 0 <= back <= lead), and
// checks that they agree: whether they read it, the sizes, the bytes
// written, and nothing written past them or at all when they decline.
void CheckShortSegment(const std::string& text, size_t lead, size_t back) {
  const std::string buffer = std::string(lead, '.') + text;
  std::string want = buffer;
  std::string got = buffer;
  codec::ShortSegment ws{};
  codec::ShortSegment gs{};
  const bool read = codec::DecodeShortSegmentReference(
      want.data() + lead, want.data() + want.size(), want.data() + lead - back,
      &ws);
  const bool fast =
      codec::DecodeShortSegment(got.data() + lead, got.data() + got.size(),
                                got.data() + lead - back, &gs);
  if (!codec::WideKernels()) {
    ASSERT_FALSE(fast) << text;
    ASSERT_EQ(got, buffer) << text;
    return;
  }
  ASSERT_EQ(fast, read) << text;
  if (!read) {
    ASSERT_EQ(got, buffer) << text;
    return;
  }
  ASSERT_EQ(gs.size, ws.size) << text;
  ASSERT_EQ(gs.name_size, ws.name_size) << text;
  ASSERT_EQ(gs.value_size, ws.value_size) << text;
  ASSERT_EQ(got, want) << text;
  // Nothing at or past the segment's end was touched.
  ASSERT_EQ(got.substr(lead + ws.size), buffer.substr(lead + ws.size)) << text;
}

TEST_P(Kernels, ShortSegmentsAgreeWithTheReference) {
  // Ends ("&" or the text's end) on each side of 64 bytes, the first "=" and
  // later ones, escapes whole and cut short by "=", "&" or the end, and ";".
  const std::string x62(62, 'x');
  const std::string cases[] = {
      "",
      "&",
      "&&&",
      "=",
      "==",
      "=&",
      "a",
      "a=",
      "=v",
      "a==b",
      "a=b=c&d",
      "%3D=%3D&",
      "a%3d%41=%26+&",
      "a=%4&b",
      "a%=1",
      "a%4=1",
      "a=%",
      "a=%zz",
      "a=1;&b",
      ";",
      "a=%41%",
      std::string(63, 'a') + "&b",
      std::string(64, 'a'),
      std::string(64, 'a') + "&",
      std::string(65, 'a'),
      std::string(63, 'a') + "=",
      std::string(62, 'a') + "%4",
      x62 + "=1&",
      x62 + "=1",
      x62 + "=12",
      std::string(61, 'a') + "%41&",
      std::string(61, 'a') + "%41",
      std::string(62, 'a') + "%41",
      "a=" + std::string(60, '+') + "%7E",
      "a=" + std::string(59, '+') + "%7E&",
  };
  for (const std::string& text : cases) {
    for (size_t back : {0, 1, 3}) CheckShortSegment(text, 3, back);
  }
  // Random segments around 64 bytes long from a small alphabet.
  std::mt19937 rng(11);
  const std::vector<std::string> pieces = {"a", "b", "%41", "+", "=",    "%3D",
                                           "&", "%", "%4",  ";", "\xff", "%g1"};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const size_t length = 40 + rng() % 40;
    // Clean text without "&" (the end falls around 64 bytes), clean text
    // with it, or any of the pieces.
    const size_t kinds = std::array<size_t, 3>{6, 7, pieces.size()}[rng() % 3];
    while (s.size() < length) s += pieces[rng() % kinds];
    ASSERT_NO_FATAL_FAILURE(CheckShortSegment(s, 2, rng() % 3));
  }
}

TEST(SegmentsAverageAtLeast, CountsTheSegmentsThatAreNotEmpty) {
  const std::string long_value = "v=" + std::string(510, 'x');  // 512 bytes
  const struct {
    std::string text;
    size_t bytes;
    bool want;
  } cases[] = {
      {"", 256, true},
      {"&&&", 1, true},  // no segment at all
      {long_value, 256, true},
      {long_value + "&b", 256, true},     // 2 segments in 514 bytes
      {long_value + "&b&c", 256, false},  // 3 in 516
      {"&" + long_value + "&&b&", 256, true},
      {"a=1&&&&&&&&&&&&&&&&&&&&b=2", 8, true},  // empty ones do not count
      {"a=1&b=2&c=3", 4, false},
      {"a=1&b=2&c=3", 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codec::SegmentsAverageAtLeast(c.text, c.bytes), c.want)
        << c.text.substr(0, 20) << " " << c.bytes;
  }
}

TEST(CountSegments, AgreesWithTheReference) {
  std::mt19937 rng(9);
  for (int i = 0; i < 3000; ++i) {
    std::string s;
    // Long segments, short ones and runs of "&", in stretches long enough
    // for the counter to change its pace.
    const int kind = i % 3;
    for (size_t n = rng() % (kind == 0 ? 20000 : 400); n > 0; --n) {
      const unsigned r = rng() % 100;
      s.push_back(kind == 0 ? (r < 1 ? '&' : 'x') : (r < 40 ? '&' : 'y'));
    }
    ASSERT_EQ(codec::CountSegments(s), codec::CountSegmentsReference(s)) << i;
  }
  EXPECT_EQ(codec::CountSegmentsReference("&a&&bc&"), 2u);
  EXPECT_EQ(codec::CountSegmentsReference(""), 0u);
}

// Names alike in their first eight bytes or more, prefixes of each other,
// the same names again, and bytes from all over the range, in numbers on
// both sides of the size where the sort changes its method; the numbers
// given in order (as the fields are read) and shuffled. The same names come
// by number, and each after the first is reported with the first.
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
        order::SortByNameReference(want, name_of, &names);
        std::vector<order::Repeat> repeats;
        order::SortByName(got, name_of, &names, false, &repeats);
        ASSERT_EQ(got, want) << count << " " << shuffled;
        std::vector<std::pair<uint32_t, uint32_t>> want_repeats;
        for (size_t i = 1, first = 0; i < count; ++i) {
          if (names[want[i]] != names[want[i - 1]]) {
            first = i;
          } else {
            want_repeats.emplace_back(want[i], want[first]);
          }
        }
        std::vector<std::pair<uint32_t, uint32_t>> got_repeats;
        for (const order::Repeat& r : repeats) {
          got_repeats.emplace_back(r.id, r.first);
        }
        ASSERT_EQ(got_repeats, want_repeats) << count << " " << shuffled;
      }
    }
}

}  // namespace
}  // namespace api
