#include "apisign/sign.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "apisign/md5.h"
#include "apisign/query.h"
#include "apisign/version.h"
#include "query_fields.h"

namespace apisign::detail {
namespace {

using namespace std::string_literals;

// Names with their value lists, in the order given.
using FieldList = std::vector<std::pair<std::string, std::vector<std::string>>>;

using testing::MakeFields;
using testing::Sorted;

bool IsLowerHex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Md5DataTest, Rfc1321Suite) {
  struct Case {
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5Data(c.in), c.want) << "input \"" << c.in << "\"";
  }
}

// Lengths around the padding limits: the tail either fits one block with
// its marker and length (up to 55 bytes) or needs a second one. These also
// run where the comparison against OpenSSL is not built.
TEST(Md5DataTest, PaddingBoundaries) {
  struct Case {
    size_t len;
    const char* want;
  };
  const Case cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {57, "652b906d60af96844ebd21b674f35e93"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
      {65, "c743a45e0d2e6a95cb859adae0248435"},
      {119, "8a7bd0732ed6a28ce75f6dabc90e1613"},
      {120, "5f61c0ccad4cac44c75ff505e1f1e537"},
      {128, "e510683b3f5ffe4093d021808bc6ff70"},
      {1000000, "7707d6ae4e027c70eea2a935c2296f21"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Md5Data(std::string(c.len, 'a')), c.want) << c.len << " x 'a'";
  }
}

TEST(Md5DigestTest, BytesInDigestOrder) {
  const std::array<uint8_t, 16> want = {0x90, 0x01, 0x50, 0x98, 0x3c, 0xd2,
                                        0x4f, 0xb0, 0xd6, 0x96, 0x3f, 0x7d,
                                        0x28, 0xe1, 0x7f, 0x72};
  EXPECT_EQ(Md5Digest("abc"), want);
}

TEST(Md5DataTest, AllBytesCountIncludingNul) {
  // A digest of the view's bytes, not of a C string.
  EXPECT_EQ(Md5Data("\0"s), "93b885adfe0da089cdf634904fd59f71");
  EXPECT_NE(Md5Data("a\0b"s), Md5Data("a"));
}

// A message in parts has the digest of the whole, wherever it is cut.
TEST(Md5StreamTest, PartsDigestAsTheWhole) {
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 7));
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 127, 128, 129, 300}) {
    const std::string_view whole(text.data(), size);
    for (size_t cut1 = 0; cut1 <= size; cut1 += 7) {
      for (size_t cut2 = cut1; cut2 <= size; cut2 += 13) {
        Md5Stream md5;
        Md5Add(md5, whole.substr(0, cut1));
        Md5Add(md5, whole.substr(cut1, cut2 - cut1));
        Md5Add(md5, whole.substr(cut2));
        ASSERT_EQ(Md5Finish(md5), Md5Digest(whole))
            << size << " " << cut1 << " " << cut2;
      }
    }
  }
}

// Parts of one byte (as the separators of the signing string are added),
// between longer parts, digest as the whole: across every block boundary.
TEST(Md5StreamTest, BytesDigestAsTheWhole) {
  std::string text;
  for (int i = 0; i < 300; ++i) text.push_back(static_cast<char>(i * 11));
  for (size_t size : {0, 1, 63, 64, 65, 128, 300}) {
    const std::string_view whole(text.data(), size);
    for (size_t part : {1, 3, 64}) {
      Md5Stream md5;
      // A part, then a byte alone, and so on.
      for (size_t at = 0; at < size;) {
        const size_t n = std::min(part, size - at);
        Md5Add(md5, whole.substr(at, n));
        at += n;
        if (at < size) Md5Add(md5, whole.substr(at++, 1));
      }
      ASSERT_EQ(Md5Finish(md5), Md5Digest(whole)) << size << " " << part;
    }
  }
}

// The secret handed over as a view into the fields it is set in: read,
// repeated, or set earlier. GenSignForURL replaces that field while it reads
// the view (under AddressSanitizer, a read of freed memory would stop here).
TEST(GenSignForURLTest, TakesTheSecretStraightFromTheFields) {
  struct Case {
    std::string query;
    std::string set_first;  // a secret set before signing, if not empty
    std::string signing;
  };
  const Case cases[] = {
      {"t=1&secret=%41b%26c&a=2", "", "a=2&secret=Ab&c&t=1"},
      {"secret=first&t=1&secret=second", "", "secret=first&t=1"},
      {"t=1", "set-before-a-much-longer-secret-than-fits-inline",
       "secret=set-before-a-much-longer-secret-than-fits-inline&t=1"},
  };
  for (const Case& c : cases) {
    ReadResult r = ReadQuery(c.query);
    ASSERT_EQ(r.err, "") << c.query;
    if (!c.set_first.empty()) SetField(r.values, "secret", c.set_first);
    const Signature sig =
        GenSignForURL(FirstValue(r.values, "secret"), r.values);
    EXPECT_EQ(sig.signing, c.signing) << c.query;
    EXPECT_EQ(sig.token, Md5Data(c.signing)) << c.query;
    EXPECT_EQ(FirstValue(r.values, "secret"), "") << c.query;
  }
}

// The tool's own example: five fields, the secret among them.
TEST(GenSignForURLTest, HelpExample) {
  const std::string secret = "3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
  QueryValues fields = MakeFields(FieldList{{"start_time", {"1724774400000"}},
                                            {"end_time", {"1724860799999"}},
                                            {"channel", {"0"}},
                                            {"t", {"1724844092298"}},
                                            {"secret", {secret}}});
  const Signature sig = GenSignForURL(secret, fields);
  EXPECT_EQ(sig.signing,
            "channel=0&end_time=1724860799999&secret="
            "3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92&start_time=1724774400000&"
            "t=1724844092298");
  // printf %s '<signing string>' | md5sum
  EXPECT_EQ(sig.token, "a0edd87ff699ece6333ad8b69760fbfc");
  EXPECT_EQ(sig.secret_pos, 40u);
  EXPECT_EQ(sig.secret_len, 32u);
  EXPECT_EQ(Sorted(fields),
            Sorted(MakeFields(FieldList{{"channel", {"0"}},
                                        {"end_time", {"1724860799999"}},
                                        {"start_time", {"1724774400000"}},
                                        {"t", {"1724844092298"}}})));
}

struct SignCase {
  const char* what;
  FieldList fields;
  std::string secret;
  std::string signing;
  size_t secret_pos;
};

const std::vector<SignCase>& SignCases() {
  static const std::vector<SignCase> cases = {
      {"only secret and t",
       {{"t", {"1724844092298"}}},
       "S3cr",
       "secret=S3cr&t=1724844092298",
       7},
      {"no fields but the secret", {}, "s", "secret=s", 7},
      // Order: unsigned bytes, no case folding, a prefix first.
      {"Secret is another field, before secret",
       {{"Secret", {"1"}}},
       "s",
       "Secret=1&secret=s",
       16},
      {"upper case before lower case",
       {{"alpha", {"1"}}, {"Zone", {"2"}}},
       "s",
       "Zone=2&alpha=1&secret=s",
       22},
      {"T before t", {{"t", {"1"}}, {"T", {"2"}}}, "s", "T=2&secret=s&t=1", 11},
      {"digits before upper case",
       {{"END", {"1"}}, {"9a", {"2"}}},
       "s",
       "9a=2&END=1&secret=s",
       18},
      {"underscore before lower case",
       {{"endtime", {"1"}}, {"end_time", {"2"}}},
       "s",
       "end_time=2&endtime=1&secret=s",
       28},
      {"prefix first",
       {{"token", {"x"}}, {"t", {"1"}}},
       "s",
       "secret=s&t=1&token=x",
       7},
      {"empty name first",
       {{"a", {"1"}}, {"", {"v"}}},
       "s",
       "=v&a=1&secret=s",
       14},
      {"high bytes after ASCII",
       {{"\xC3\xA9", {"1"}}, {"z", {"2"}}},
       "s",
       "secret=s&z=2&\xC3\xA9=1",
       7},
      {"high byte decides within a name",
       {{"a\xC3\xA9", {"1"}}, {"az", {"2"}}},
       "s",
       "az=2&a\xC3\xA9=1&secret=s",
       18},
      // Values: the first one only, as the fields hold it.
      {"repeated name signs its first value",
       {{"a", {"1", "2"}}},
       "s",
       "a=1&secret=s",
       11},
      {"given secret replaces all secret values",
       {{"secret", {"old1", "old2"}}, {"t", {"1"}}},
       "new",
       "secret=new&t=1",
       7},
      {"empty value", {{"flag", {""}}}, "s", "flag=&secret=s", 13},
      {"name without a value", {{"flag", {""}}}, "s", "flag=&secret=s", 13},
      {"empty token is signed",
       {{"t", {"1"}}, {"token", {""}}},
       "s",
       "secret=s&t=1&token=",
       7},
      {"values go in raw",
       {{"q", {"a&b"}}, {"r", {"a b"}}, {"p", {"%41+"}}},
       "s",
       "p=%41+&q=a&b&r=a b&secret=s",
       26},
      {"NUL and 0xFF bytes kept",
       {{"n", {"a\0b"s}}},
       "\xFF\0"s,
       "n=a\0b&secret=\xFF\0"s,
       13},
      // The secret's span comes from the building, whatever the bytes.
      {"secret holds & and =",
       {{"a", {"1"}}, {"t", {"2"}}},
       "x&y=z",
       "a=1&secret=x&y=z&t=2",
       11},
      {"an earlier value imitates the secret pair",
       {{"a", {"x&secret=fake"}}},
       "real",
       "a=x&secret=fake&secret=real",
       23},
      {"empty secret", {{"t", {"1"}}}, "", "secret=&t=1", 7},
  };
  return cases;
}

TEST(GenSignForURLTest, Cases) {
  for (const SignCase& c : SignCases()) {
    SCOPED_TRACE(c.what);
    QueryValues fields = MakeFields(c.fields);
    testing::Fields want_after = Sorted(fields);
    want_after.erase("secret");

    const Signature sig = GenSignForURL(c.secret, fields);
    EXPECT_EQ(sig.signing, c.signing);
    EXPECT_EQ(sig.token, Md5Data(c.signing));
    EXPECT_EQ(sig.token.size(), 32u);
    EXPECT_TRUE(IsLowerHex(sig.token)) << sig.token;
    EXPECT_EQ(sig.secret_pos, c.secret_pos);
    EXPECT_EQ(sig.secret_len, c.secret.size());
    // Everything else stays as it was; no secret is left.
    EXPECT_EQ(Sorted(fields), want_after);
  }
}

// Sign gives what the tool prints for a query file of the same text: the
// signed query string and token, or the failure line without its last
// blank and line feed, never a secret's bytes.
TEST(SignTest, OutcomesAsTheToolPrintsThem) {
  const std::string example =
      "start_time=1724774400000&end_time=1724860799999&channel=0&"
      "t=1724844092298&secret=3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
  const std::string token = "a0edd87ff699ece6333ad8b69760fbfc";
  const std::string signed_example =
      "channel=0&end_time=1724860799999&start_time=1724774400000&"
      "t=1724844092298&token=" +
      token;
  struct Case {
    std::string text;
    std::string query;
    std::string token;
    std::string err;
    Failure failure;
  };
  const Case cases[] = {
      {example, signed_example, token, "", Failure::kNone},
      // Trimmed as the file is: a line end, a no-break space.
      {" \n" + example + "\r\n\xC2\xA0", signed_example, token, "",
       Failure::kNone},
      {"", "", "", "missing field [secret]", Failure::kMissingSecret},
      {"t=1", "", "", "missing field [secret]", Failure::kMissingSecret},
      {"secret=s", "", "", "missing field [t]", Failure::kMissingT},
      {"secret=s&t=1&token=x", "", "",
       "the src string cannot contain field [token]", Failure::kTokenGiven},
      {"secret=s&t=1;", "", "",
       "parse src query string failed. [invalid semicolon separator in "
       "query]",
       Failure::kSemicolon},
      {"secret=s&t=%zz", "", "",
       "parse src query string failed. [invalid URL escape \"%zz\"]",
       Failure::kBadEscape},
      // A bad escape inside the secret is quoted as the echo masks it.
      {"t=1&secret=ab%zzcd", "", "",
       "parse src query string failed. [invalid URL escape \"%******\"]",
       Failure::kBadEscape},
      {"t=1&%73ecret=%4", "", "",
       "parse src query string failed. [invalid URL escape \"%******\"]",
       Failure::kBadEscape},
  };
  for (const Case& c : cases) {
    const SignResult r = Sign(c.text);
    EXPECT_EQ(r.query, c.query) << c.text;
    EXPECT_EQ(r.token, c.token) << c.text;
    EXPECT_EQ(r.err, c.err) << c.text;
    EXPECT_EQ(r.failure, c.failure) << c.text;
  }
  // An empty token passes and is replaced; a repeated field keeps both.
  const SignResult r = Sign("secret=s&t=1&t=2&token=");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.token, Md5Data("secret=s&t=1&token="));
  EXPECT_EQ(r.query, "t=1&t=2&token=" + r.token);
}

TEST(PublicHelpers, WipeZerosExactlyTheBytesGiven) {
  std::string copy = "0123456789";
  Wipe(copy.data() + 2, 5);
  EXPECT_EQ(copy, std::string("01") + std::string(5, '\0') + "789");
}

TEST(PublicHelpers, VersionIsTheHeaders) {
  EXPECT_STREQ(Version(), APISIGN_VERSION_STRING);
  EXPECT_EQ(APISIGN_VERSION, APISIGN_VERSION_MAJOR * 1000000 +
                                 APISIGN_VERSION_MINOR * 1000 +
                                 APISIGN_VERSION_PATCH);
}

}  // namespace
}  // namespace apisign::detail
