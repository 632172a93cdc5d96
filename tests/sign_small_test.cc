#include "sign_small.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apisign/sign.h"
#include "source.h"

namespace apisign::detail {
namespace {

using namespace std::string_literals;

// `count` fields named f0, f1, ... with short values, then t and the secret:
// count + 2 fields in all.
std::string ManyFields(size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text.append("f").append(std::to_string(i)).append("=v&");
  }
  return text + "t=1&secret=s";
}

// t, the secret and one field whose value `fill` makes the text `size`
// bytes long.
std::string TextOfSize(size_t size, char fill) {
  const std::string head = "t=1&secret=s&v=";
  return head + std::string(size - head.size(), fill);
}

struct Case {
  std::string what;
  std::string text;
  bool small;  // whether the small route takes it
};

std::vector<Case> Cases() {
  const std::string example =
      "start_time=1724774400000&end_time=1724860799999&channel=0&"
      "t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
  return {
      {"the example", example, true},
      {"trimmed as the file is", " \n" + example + "\r\n\xC2\xA0", true},
      {"escapes and blanks in names and values",
       "na%6De=a+b%2Fc&t=1&secret=s%26k%3D+x&x+y=%7E", true},
      {"a blank first: every name and value decoded",
       "a+b=c+d&t=1&secret=x&z=%41", true},
      {"a secret written with escapes", "%73ecret=abc&t=1", true},
      {"bytes the written string escapes",
       "k=%00%FF%C3%A9~-._!*'()&t=1&secret=x&%2A=%20", true},
      {"a NUL byte in a name", "a\0b=1&t=1&secret=x"s, true},
      {"empty values, no \"=\", an empty name", "a=&b&=v&t=1&secret=x", true},
      {"empty segments", "&&t=1&&secret=x&", true},
      {"unreserved bytes only, read and written as they are",
       "k-._~=v~-._&T=0&t=1&secret=x", true},
      {"values holding \"=\"", "a==b=&t=1=2&secret=x=y", true},
      {"an empty token, replaced", "secret=s&t=1&token=", true},
      {"a token without \"=\"", "secret=s&t=1&token", true},
      {"names alike in their first eight bytes",
       "abcdefghij=1&abcdefghi=2&abcdefgh=3&abcdefgh%00=4&abcdefg=5&t=1&"
       "secret=x",
       true},
      {"names in unsigned byte order", "%FF=1&%01=2&a=3&%80=4&t=1&secret=x",
       true},
      {"as many fields as the route takes", ManyFields(kSmallFieldsMax - 2),
       true},
      {"one field too many", ManyFields(kSmallFieldsMax - 1), false},
      {"as long as the route takes", TextOfSize(kSmallTextMax, '!'), true},
      {"one byte too long", TextOfSize(kSmallTextMax + 1, '!'), false},
      {"the most fields of one byte each, no \"=\"",
       [] {
         std::string text = "t=1&secret=s";
         for (size_t i = 0; i + 2 < kSmallFieldsMax; ++i) {
           text += '&';
           text += static_cast<char>('A' + i);
         }
         return text;
       }(),
       true},
      // A name that comes twice, as written or once decoded.
      {"t twice", "secret=s&t=1&t=2", false},
      {"t twice with an empty token", "secret=s&t=1&t=2&token=", false},
      {"the secret twice", "secret=a&secret=b&t=1", false},
      {"a name twice once decoded", "a=1&%61=2&t=1&secret=x", false},
      // Failures, with their texts from the general route.
      {"empty", "", false},
      {"blanks only", " \t ", false},
      {"no secret", "t=1", false},
      {"no t", "secret=s", false},
      {"an empty secret", "secret=&t=1", false},
      {"an empty t", "secret=s&t=", false},
      {"a token with a value", "secret=s&t=1&token=x", false},
      {"a semicolon", "secret=s&t=1;", false},
      {"a semicolon and a bad escape", "secret=%zz&t=1&a=;", false},
      {"a bad escape", "secret=s&t=%zz", false},
      {"an escape cut short", "secret=s&t=1&a=%4", false},
      {"an escape cut short by \"=\"", "secret=s&t=1&a%4=1", false},
      // A bad escape inside a secret: the failure text quotes the mask.
      {"a bad escape in the secret", "t=1&secret=ab%zzcd", false},
      {"a bad escape in an escaped secret", "t=1&%73ecret=%4", false},
  };
}

// Wherever the small route takes a text, it gives what the general route
// gives; wherever it does not, it leaves the result as it was. Sign gives
// the general route's outcome either way.
TEST(SignSmallTest, AgreesWithTheGeneralRoute) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const SignResult general = SignGeneral(c.text);
    SignResult small;
    const bool taken = SignSmall(TrimSpace(c.text), small);
    EXPECT_EQ(taken, c.small);
    if (taken) {
      EXPECT_EQ(small.query, general.query);
      EXPECT_EQ(small.token, general.token);
      EXPECT_EQ(small.err, general.err);
      EXPECT_TRUE(general.err.empty()) << general.err;
    } else {
      EXPECT_EQ(small.query, "");
      EXPECT_EQ(small.token, "");
      EXPECT_EQ(small.err, "");
    }
    const SignResult r = Sign(c.text);
    EXPECT_EQ(r.query, general.query);
    EXPECT_EQ(r.token, general.token);
    EXPECT_EQ(r.err, general.err);
  }
}

// Some outcomes in full, so that the two routes cannot agree on a wrong one.
TEST(SignSmallTest, Outcomes) {
  struct Want {
    std::string text;
    std::string signing;  // the token is its MD5
    std::string before;   // the written query string up to the token
    std::string after;    // and after it
  };
  const Want wants[] = {
      {"na%6De=a+b%2Fc&t=1&secret=s%26k%3D+x&x+y=%7E",
       "name=a b/c&secret=s&k= x&t=1&x y=~",
       "name=a+b%2Fc&t=1&token=", "&x+y=~"},
      {"secret=s&t=1&token=", "secret=s&t=1&token=", "t=1&token=", ""},
      {"b&%FF=1&a=&t=1&secret=x", "a=&b=&secret=x&t=1&\xFF=1",
       "a=&b=&t=1&token=", "&%FF=1"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.text);
    SignResult r;
    ASSERT_TRUE(SignSmall(w.text, r));
    EXPECT_EQ(r.token, Md5Data(w.signing));
    EXPECT_EQ(r.query, w.before + r.token + w.after);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace apisign::detail
