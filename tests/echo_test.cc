// The echo's masking: every secret's value, as the reading takes it and as a
// user may have meant it, is replaced by the mask.
#include "echo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace api {
namespace {

using namespace std::string_literals;
using apisign::detail::InSpans;
using apisign::detail::kMask;
using apisign::detail::SecretValueSpans;
using apisign::detail::Span;

struct MaskCase {
  std::string in;
  std::string want;
};

TEST(SecretMask, MasksTheValueOfEverySecretSegment) {
  const MaskCase cases[] = {
      {"", ""},
      {"t=1&secret=abc", "t=1&secret=******"},
      {"secret=abc&t=1&secret=x", "secret=******&t=1&secret=******"},
      // Names are decoded first; the value is masked as written.
      {"%73ecret=a%26b&s%65cr%65t=q", "%73ecret=******&s%65cr%65t=******"},
      {"%73%65%63%72%65%74=v", "%73%65%63%72%65%74=******"},
      // Everything after the first "=" is the value, "=" included.
      {"secret==a=b", "secret=******"},
      // Nothing to mask: no value, another name, a bad escape in the name.
      {"secret=&secret&t=1", "secret=&secret&t=1"},
      {"secrets=b&xsecret=c&se+cret=d", "secrets=b&xsecret=c&se+cret=d"},
      {"secret%zz=a&se%63ret%=b", "secret%zz=a&se%63ret%=b"},
      // A semicolon does not stop masking: the echo comes before reading.
      {"secret=a;b&t=1", "secret=******&t=1"},
      {"&&secret=1&", "&&secret=******&"},
  };
  for (const MaskCase& c : cases) {
    const std::vector<Span> spans = SecretValueSpans(c.in);
    EXPECT_EQ(MaskSpans(c.in, spans), c.want) << "input: " << c.in;
  }
}

// Secrets a user meant but a reading does not take: the pieces between
// "&", ";", CR and LF, with names trimmed of blanks, tabs and U+FEFF.
TEST(SecretMask, MasksSecretsOfPiecesBetweenLinesAndSemicolons) {
  const MaskCase cases[] = {
      // Saved with a byte-order mark, on lines, with ";" as the separator.
      {"\xEF\xBB\xBFsecret=K7wQ9zXvT2&t=1", "\xEF\xBB\xBFsecret=******&t=1"},
      {"start_time=1\nsecret=K7wQ9zXvT2\nt=1",
       "start_time=1\nsecret=******\nt=1"},
      {"a=1\r\nsecret=K7w\r\nt=1", "a=1\r\nsecret=******\r\nt=1"},
      {"a=1;secret=K7wQ9zXvT2&t=1", "a=1;secret=******&t=1"},
      {"x\nsecret=a\rsecret=b", "x\nsecret=******\rsecret=******"},
      // Names trimmed of blanks (also "+" and %20), tabs and U+FEFF, and
      // decoded first.
      {"t=1; secret =x", "t=1; secret =******"},
      {"t=1\n\tsecret\t=x", "t=1\n\tsecret\t=******"},
      {"t=1&+secret+=x", "t=1&+secret+=******"},
      {"t=1&%20%73ecret%09=x", "t=1&%20%73ecret%09=******"},
      {"t=1&%EF%BB%BFsecret\xEF\xBB\xBF=x",
       "t=1&%EF%BB%BFsecret\xEF\xBB\xBF=******"},
      // Other capitals, a whole URL pasted in (what follows the name's last
      // "?", also an escaped one), and both together.
      {"Secret=a&SECRET=b&sEcReT=c",
       "Secret=******&SECRET=******&sEcReT=******"},
      {"https://h.example/v1/x?secret=K7w&t=1",
       "https://h.example/v1/x?secret=******&t=1"},
      {"https://h.example/?a=1&secret=K7w",
       "https://h.example/?a=1&secret=******"},
      {"x%3Fy%3FSecret=K7w&t=1", "x%3Fy%3FSecret=******&t=1"},
      {"http://h/p?q?Secret =K7w", "http://h/p?q?Secret =******"},
      // Saved as UTF-16, little- and big-endian, with or without a
      // byte-order mark: NUL bytes dropped from the name, FF FE and FE FF
      // trimmed.
      {"\xFF\xFEs\0e\0c\0r\0e\0t\0=\0K\0&\0t\0=\0001\0"s,
       "\xFF\xFEs\0e\0c\0r\0e\0t\0=******&\0t\0=\0001\0"s},
      {"t\0=\0001\0\r\0\n\0s\0e\0c\0r\0e\0t\0=\0K\0"s,
       "t\0=\0001\0\r\0\n\0s\0e\0c\0r\0e\0t\0=******"s},
      {"\xFE\xFF\0s\0e\0c\0r\0e\0t\0=\0K"s,
       "\xFE\xFF\0s\0e\0c\0r\0e\0t\0=******"s},
      // Inside a segment's masked value: one mask for the whole value.
      {"secret=a\nsecret=b", "secret=******"},
      {"secret=a;secret=b&t=1", "secret=******&t=1"},
      // Not secrets: no value, no "=", a later "=" of the piece, blanks
      // inside the name, a bad escape in it, a byte that is not trimmed.
      {"t=1\nsecret=\nsecret", "t=1\nsecret=\nsecret"},
      {"a=secret=x;b=c=secret=y", "a=secret=x;b=c=secret=y"},
      {"t=1;se cret=x;secret%zz=y", "t=1;se cret=x;secret%zz=y"},
      {"t=1\n\x01secret=x\n\xC2\xA0secret=y",
       "t=1\n\x01secret=x\n\xC2\xA0secret=y"},
      // Nor: a "?" in the value, a name that only ends in "secret", letters
      // beyond ASCII, a NUL or a UTF-16 mark inside the name.
      {"a=http://h/p?secret=x", "a=http://h/p?secret=x"},
      {"mysecret=x;http://h/p?mysecret=y", "mysecret=x;http://h/p?mysecret=y"},
      {"\xC5\xBF"
       "ecret=x",
       "\xC5\xBF"
       "ecret=x"},
      {"se\0cr\xFF\xFE"
       "et=x;t=1"s,
       "se\0cr\xFF\xFE"
       "et=x;t=1"s},
  };
  for (const MaskCase& c : cases) {
    const std::vector<Span> spans = SecretValueSpans(c.in);
    EXPECT_EQ(MaskSpans(c.in, spans), c.want)
        << "input: " << testing::PrintToString(c.in);
  }
}

TEST(SecretMask, InSpans) {
  const std::vector<Span> spans = {{2, 3}, {9, 1}};
  for (size_t pos : {2, 4, 9}) EXPECT_TRUE(InSpans(spans, pos)) << pos;
  for (size_t pos : {0, 1, 5, 8, 10}) EXPECT_FALSE(InSpans(spans, pos)) << pos;
  EXPECT_FALSE(InSpans(spans, std::string_view::npos));
}

TEST(SecretMask, SpansPutBackGiveTheInput) {
  const std::string in = "a=1&secret=xyz&b=2&%73ecret=1%3D2&secret=";
  const std::vector<Span> spans = SecretValueSpans(in);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(in.substr(spans[0].pos, spans[0].len), "xyz");
  EXPECT_EQ(in.substr(spans[1].pos, spans[1].len), "1%3D2");
  // The masked text is the input with exactly those spans replaced: putting
  // them back from left to right restores it.
  std::string rebuilt = MaskSpans(in, spans);
  for (const Span& s : spans) {
    ASSERT_EQ(rebuilt.substr(s.pos, kMask.size()), kMask);
    rebuilt.replace(s.pos, kMask.size(), in.substr(s.pos, s.len));
  }
  EXPECT_EQ(rebuilt, in);
}

}  // namespace
}  // namespace api
