// TrimSpace on any bytes: the result is a part of the input, what it cut
// off is white space only, what it kept neither starts nor ends with white
// space, and trimming again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apisign/source.h"
#include "check.h"

namespace {

// The UTF-8 forms of the Unicode White_Space characters.
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",
    "\f",           "\r",           " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // U+2028, U+2029
    "\xE2\x80\xAF",                  // U+202F
    "\xE2\x81\x9F",                  // U+205F
    "\xE3\x80\x80",                  // U+3000
};

bool StartsWithSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.starts_with(sp)) return true;
  }
  return false;
}

bool EndsWithSpace(std::string_view s) {
  for (std::string_view sp : kSpaces) {
    if (s.ends_with(sp)) return true;
  }
  return false;
}

// True when `s` is white space characters one after another. No form is a
// prefix of another, so taking them greedily from the front decides it.
bool AllSpace(std::string_view s) {
  while (!s.empty()) {
    bool found = false;
    for (std::string_view sp : kSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string copy(reinterpret_cast<const char*>(data), size);
  const std::string_view in = copy;
  const std::string_view kept = apisign::detail::TrimSpace(in);

  FUZZ_CHECK(kept.data() >= in.data() &&
             kept.data() + kept.size() <= in.data() + in.size());
  const size_t begin = static_cast<size_t>(kept.data() - in.data());
  const size_t end = begin + kept.size();
  FUZZ_CHECK(AllSpace(in.substr(0, begin)));
  FUZZ_CHECK(AllSpace(in.substr(end)));
  FUZZ_CHECK(!StartsWithSpace(kept) && !EndsWithSpace(kept));

  const std::string_view twice = apisign::detail::TrimSpace(kept);
  FUZZ_CHECK(twice.data() == kept.data() && twice.size() == kept.size());
  return 0;
}
