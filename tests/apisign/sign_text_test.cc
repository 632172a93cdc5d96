// apisign::Sign on texts of every kind, against the library's operations
// composed as a program would compose them, and some outcomes in full.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "apisign/query.h"
#include "apisign/sign.h"
#include "apisign/source.h"
#include "query_fields.h"
#include "reference.h"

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
};

std::vector<Case> Cases() {
  const std::string example =
      "start_time=1724774400000&end_time=1724860799999&channel=0&"
      "t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
  return {
      {"the example", example},
      {"trimmed as the file is", " \n" + example + "\r\n\xC2\xA0"},
      {"escapes and blanks in names and values",
       "na%6De=a+b%2Fc&t=1&secret=s%26k%3D+x&x+y=%7E"},
      {"a blank first: every name and value decoded",
       "a+b=c+d&t=1&secret=x&z=%41"},
      {"a secret written with escapes", "%73ecret=abc&t=1"},
      {"bytes the written string escapes",
       "k=%00%FF%C3%A9~-._!*'()&t=1&secret=x&%2A=%20"},
      {"a NUL byte in a name", "a\0b=1&t=1&secret=x"s},
      {"empty values, no \"=\", an empty name", "a=&b&=v&t=1&secret=x"},
      {"empty segments", "&&t=1&&secret=x&"},
      {"unreserved bytes only, read and written as they are",
       "k-._~=v~-._&T=0&t=1&secret=x"},
      {"values holding \"=\"", "a==b=&t=1=2&secret=x=y"},
      {"an empty token, replaced", "secret=s&t=1&token="},
      {"a token without \"=\"", "secret=s&t=1&token"},
      {"names alike in their first eight bytes",
       "abcdefghij=1&abcdefghi=2&abcdefgh=3&abcdefgh%00=4&abcdefg=5&t=1&"
       "secret=x"},
      {"names in unsigned byte order", "%FF=1&%01=2&a=3&%80=4&t=1&secret=x"},
      {"many fields", ManyFields(200)},
      {"a kilobyte", TextOfSize(1024, '!')},
      {"a long value", TextOfSize(100000, '!')},
      {"fields of one byte each, no \"=\"",
       [] {
         std::string text = "t=1&secret=s";
         for (size_t i = 0; i < 30; ++i) {
           text += '&';
           text += static_cast<char>('A' + i);
         }
         return text;
       }()},
      // A name that comes twice, as written or once decoded.
      {"t twice", "secret=s&t=1&t=2"},
      {"t twice with an empty token", "secret=s&t=1&t=2&token="},
      {"the secret twice", "secret=a&secret=b&t=1"},
      {"a name twice once decoded", "a=1&%61=2&t=1&secret=x"},
      // Failures, with their texts from the general route.
      {"empty", ""},
      {"blanks only", " \t "},
      {"no secret", "t=1"},
      {"no t", "secret=s"},
      {"an empty secret", "secret=&t=1"},
      {"an empty t", "secret=s&t="},
      {"a token with a value", "secret=s&t=1&token=x"},
      {"a semicolon", "secret=s&t=1;"},
      {"a semicolon and a bad escape", "secret=%zz&t=1&a=;"},
      {"a bad escape", "secret=s&t=%zz"},
      {"an escape cut short", "secret=s&t=1&a=%4"},
      {"an escape cut short by \"=\"", "secret=s&t=1&a%4=1"},
      // A bad escape inside a secret: the failure text quotes the mask.
      {"a bad escape in the secret", "t=1&secret=ab%zzcd"},
      {"a bad escape in an escaped secret", "t=1&%73ecret=%4"},
  };
}

// What Sign gives, from the fields as a map: read, checked, the secret
// taken out, the token put in, every value written escaped byte by byte.
SignResult Composed(std::string_view text) {
  SignResult r;
  ReadResult read = ReadQuery(TrimSpace(text));
  if (!read.err.empty()) {
    r.failure = read.failure;
    return r;
  }
  testing::Fields fields = testing::Sorted(read.values);
  auto first = [&fields](std::string_view name) {
    const auto it = fields.find(std::string(name));
    return it == fields.end() ? std::string() : it->second.front();
  };
  if (first("secret").empty())
    r.failure = Failure::kMissingSecret;
  else if (first("t").empty())
    r.failure = Failure::kMissingT;
  else if (!first("token").empty())
    r.failure = Failure::kTokenGiven;
  if (r.failure != Failure::kNone) return r;
  std::string signing;
  fields["secret"] = {first("secret")};
  for (const auto& [name, values] : fields) {
    signing += (signing.empty() ? "" : "&") + name + "=" + values.front();
  }
  r.token = Md5Data(signing);
  fields.erase("secret");
  fields["token"] = {r.token};
  for (const auto& [name, values] : fields) {
    for (const std::string& v : values) {
      std::string piece(3 * (name.size() + v.size()) + 2, '\0');
      char* p = detail::WriteEscapedReference(piece.data(), name);
      *p++ = '=';
      p = detail::WriteEscapedReference(p, v);
      piece.resize(static_cast<size_t>(p - piece.data()));
      r.query += (r.query.empty() ? "" : "&") + piece;
    }
  }
  return r;
}

std::vector<std::string> SignedTexts() {
  std::vector<std::string> texts = {
      "a=1&b=2&t=1724774400000&secret=s3cr%2Bt",
      "secret=x&z=1&y=2",    // secret first
      "a=1&b=2&secret=xyz",  // secret last
      "secret=only",         // secret alone
      "secret=&a=&b&c=",     // empty secret and values
      "u=1&secret=s&v=2",    // token sorts first
      "A=1&secret=s&B=2",    // token sorts last
      "a%3Db=c%26d&%26=%3D%3D&secret=s%26%3D&x=y%3D",  // names and values
                                                       // holding = and &
      "a=%41%62+c&b=%7e%2D&c=!*'()&secret=%73",        // escapes written back
                                                       // differently
      "v=%00%01%FE%FF%20%2B%25&secret=%FF%00",         // every byte escaped
      "token=old&secret=s&a=1",                        // a token signed too
      "a=1&a=2&secret=s&b=3",                          // a name twice
      "secret=1&secret=2&a=3",                         // the secret twice
  };
  {
    std::mt19937 rng(5);
    std::vector<std::string> segments;
    static constexpr char kHex[] = "0123456789ABCDEF";
    auto random_text = [&rng](size_t max) {
      std::string s;
      for (size_t n = rng() % (max + 1); n > 0; --n) {
        const unsigned c = rng() % 256;
        if (rng() % 4 == 0) {
          s += '%';
          s += kHex[c >> 4];
          s += kHex[c & 15];
        } else if (c >= 'a' && c <= 'z') {
          s += static_cast<char>(c);
        } else {
          s += static_cast<char>('a' + c % 26);
        }
      }
      return s;
    };
    for (int i = 0; i < 5000; ++i) {
      std::string segment = "k";
      segment.append(std::to_string(i)).append("_").append(random_text(3));
      segments.push_back(segment.append("=").append(random_text(20)));
    }
    segments.push_back("secret=" + random_text(12));
    std::shuffle(segments.begin(), segments.end(), rng);
    std::string text;
    for (const std::string& s : segments) text += s + "&";
    text.pop_back();
    texts.push_back(text);
  }
  return texts;
}

// Sign gives what the operations composed give: the query string, the
// token and the failure (its text is checked in sign_test.cc).
TEST(SignTextTest, AgreesWithTheOperationsComposed) {
  std::vector<std::string> texts;
  for (const Case& c : Cases()) texts.push_back(c.text);
  for (const std::string& t : SignedTexts()) texts.push_back(t + "&t=1");
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 200));
    const SignResult want = Composed(text);
    const SignResult got = Sign(text);
    EXPECT_EQ(got.failure, want.failure);
    EXPECT_EQ(got.query, want.query);
    EXPECT_EQ(got.token, want.token);
    EXPECT_EQ(got.err.empty(), want.failure == Failure::kNone) << got.err;
  }
}

// Some outcomes in full.
TEST(SignTextTest, Outcomes) {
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
    const SignResult r = Sign(w.text);
    EXPECT_EQ(r.token, Md5Data(w.signing));
    EXPECT_EQ(r.query, w.before + r.token + w.after);
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace apisign::detail
