// WriteSignedQuery, the run's last step, against WriteQuery on the same
// fields: the same bytes, whether it writes over the text read or falls back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "apisign/query.h"
#include "apisign/sign.h"
#include "query_internal.h"

namespace apisign::detail {
namespace {

using namespace std::string_literals;

// The run's steps on `text` (read with `room` bytes to spare in its
// buffer), then its query string written both ways.
struct Written {
  std::string plain;    // WriteQuery
  std::string signed_;  // WriteSignedQuery
  bool over_text;       // whether it went into the text's own buffer
};

Written WriteBoth(const std::string& text, size_t room) {
  Written w;
  {
    ReadResult r = apisign::ReadQuery(text);
    EXPECT_TRUE(r.err.empty()) << text;
    const Signature sig =
        GenSignForURL(FirstValue(r.values, "secret"), r.values);
    SetField(r.values, "token", sig.token);
    w.plain = WriteQuery(r.values);
  }
  std::string buffer = text;
  buffer.reserve(text.size() + room);
  const char* const block = buffer.data();
  ReadResult r = detail::ReadQuery(std::move(buffer), 0, text.size());
  Signature sig = GenSignForURL(FirstValue(r.values, "secret"), r.values);
  w.signed_ = WriteSignedQuery(std::move(r.values), std::move(sig));
  w.over_text = w.signed_.data() == block;
  return w;
}

struct Case {
  std::string what;
  std::string text;
  bool over_text;  // with room to spare
};

TEST(WriteSignedQuery, WritesWhatWriteQueryWrites) {
  const std::vector<Case> cases = {
      {"the example", "a=1&b=2&t=1724774400000&secret=s3cr%2Bt", true},
      {"secret first", "secret=x&z=1&y=2", true},
      {"secret last", "a=1&b=2&secret=xyz", true},
      {"secret alone", "secret=only", true},
      {"empty secret and values", "secret=&a=&b&c=", true},
      {"token sorts first", "u=1&secret=s&v=2", true},
      {"token sorts last", "A=1&secret=s&B=2", true},
      {"names and values holding = and &",
       "a%3Db=c%26d&%26=%3D%3D&secret=s%26%3D&x=y%3D", true},
      {"escapes written back differently",
       "a=%41%62+c&b=%7e%2D&c=!*'()&secret=%73", true},
      {"every byte escaped", "v=%00%01%FE%FF%20%2B%25&secret=%FF%00", true},
      {"a token signed too: falls back", "token=old&secret=s&a=1", false},
      {"a name twice: falls back", "a=1&a=2&secret=s&b=3", false},
      {"the secret twice: falls back", "secret=1&secret=2&a=3", false},
  };
  for (const Case& c : cases) {
    const Written w = WriteBoth(c.text, 256);
    EXPECT_EQ(w.signed_, w.plain) << c.what;
    EXPECT_EQ(w.over_text, c.over_text) << c.what;
  }
}

// Without room past the text, a query string longer than it (the token's
// piece is longer than the secret's, and "!" is written as "%21") is
// written elsewhere, the same bytes.
TEST(WriteSignedQuery, LongerThanTheTextFallsBack) {
  for (const std::string& text :
       {"a=1&secret=s"s, "a=!!!!!!!!!!!!&secret=s"s}) {
    const Written w = WriteBoth(text, 0);
    EXPECT_EQ(w.signed_, w.plain) << text;
    EXPECT_FALSE(w.over_text) << text;
  }
}

// Many fields in shuffled order, of random bytes, as a large file has them.
TEST(WriteSignedQuery, ManyShuffledFields) {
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
  const Written w = WriteBoth(text, 256);
  EXPECT_EQ(w.signed_, w.plain);
  EXPECT_TRUE(w.over_text);
}

}  // namespace
}  // namespace apisign::detail
