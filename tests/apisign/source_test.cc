#include "apisign/source.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace apisign::detail {
namespace {

using namespace std::string_literals;

struct TrimCase {
  std::string in;
  std::string want;
};

TEST(TrimSpace, RemovesWhiteSpaceCharactersAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"a=1\n", "a=1"},
      {"a=1\r\n", "a=1"},
      {"\n a=1 \n b=2 \t", "a=1 \n b=2"},
      // U+0085, U+00A0, U+1680, U+2000, U+200A, U+2028, U+2029, U+202F,
      // U+205F and U+3000, each at both ends.
      {"\xC2\x85\xC2\xA0x\xC2\xA0\xC2\x85", "x"},
      {"\xE1\x9A\x80\xE2\x80\x80x\xE2\x80\x8A\xE2\x80\xA8", "x"},
      {"\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE3\x80\x80\xE2\x80\x80", ""},
      // Not white space: U+200B, U+FEFF (byte-order mark), U+180E.
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
      {"\xEF\xBB\xBFsecret=1 ", "\xEF\xBB\xBFsecret=1"},
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
      // A byte that is not valid UTF-8 stops trimming at its end.
      {"x=1\xA0", "x=1\xA0"},
      {" \xA0 x \xA0 ", "\xA0 x \xA0"},
      {"x \x85", "x \x85"},
      {"\xC0\xA0x", "\xC0\xA0x"},          // overlong blank
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},  // overlong blank
      // A broken sequence before a real white-space character: only the
      // character goes.
      {"x\xE2\xE2\x80\x80", "x\xE2"},
      {"\xC2\xC2\xA0x", "\xC2\xC2\xA0x"},
      {"x\xC2\xC2\xA0", "x\xC2"},
      {"\0 a \0"s, "\0 a \0"s},
  };
  for (const TrimCase& c : cases) {
    const std::string_view got = TrimSpace(c.in);
    EXPECT_EQ(got, c.want) << "input: " << testing::PrintToString(c.in);
    // The result is a part of the input, and trimming is idempotent.
    EXPECT_GE(got.data(), c.in.data());
    EXPECT_LE(got.data() + got.size(), c.in.data() + c.in.size());
    EXPECT_EQ(TrimSpace(got), got);
  }
}

}  // namespace
}  // namespace apisign::detail
