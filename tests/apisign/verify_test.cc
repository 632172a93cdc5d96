// apisign::Verify and apisign::ReplayCache: every verdict, the forgeries the
// strict checks stop (each built here and refused), forms of one query that
// stay valid, the window's edges, key rotation, when the claim is made, and
// the replay guard's own contract.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apisign/md5.h"
#include "apisign/sign.h"
#include "apisign/verify.h"
#include "query_fields.h"

namespace apisign {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testing::PlainEscape;

constexpr std::string_view kKey = "3a1b7c0e5d2f9a4b8c6e1d0f7a3b5c92";
// Thirteen digits, as t counts milliseconds. Tests that pass kAtT or an offset from it as the
// present do not depend on the real clock.
constexpr int64_t kT = 1724844092298;
const Clock::time_point kAtT{std::chrono::milliseconds(kT)};
const std::string kExample =
    "start_time=1724774400000&end_time=1724860799999&channel=0&t=" +
    std::to_string(kT);

// Sign's query for `fields` (no secret among them) signed with `key`.
std::string Signed(const std::string& fields, std::string_view key = kKey) {
  // The key is joined on as it stands, so it must hold no byte that means something in a query,
  // such as "&". A failed Sign is only recorded, because ASSERT macros need a function that
  // returns void.
  const SignResult r = Sign(fields + "&secret=" + std::string(key));
  EXPECT_EQ(r.err, "");
  return r.query;
}

std::string TokenOf(const std::string& query) {
  return std::string(FirstValue(ReadQuery(query).values, "token"));
}

// `query` with its token's value replaced by `written` as it stands.
std::string WithToken(const std::string& query, std::string_view written) {
  // 6 is the length of "token=" and 32 that of the digits cut out, so the query must hold one full
  // token and no earlier "token=". The replacement may have any length, even none.
  const size_t at = query.find("token=") + 6;
  return query.substr(0, at) + std::string(written) + query.substr(at + 32);
}

// `s` with its first byte written as a "%XX" escape.
std::string EscapeFirst(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const auto c = static_cast<unsigned char>(s[0]);
  return std::string{'%', kHex[c >> 4], kHex[c & 15]} +
         std::string(s.substr(1));
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(c));
  return s;
}

VerifyOptions Claiming(ClaimOutcome outcome) {
  VerifyOptions o;
  o.claim = [outcome](std::string_view, Clock::time_point) { return outcome; };
  return o;
}

// One call to Verify and its verdict. By default it has the right key, default options and a clock
// that reads exactly t, so a row spells out just what differs. The members are filled by position:
// a row that changes `now` must also write out keys and options.
struct Row {
  std::string what;
  std::string query;
  Verdict verdict;
  std::vector<VerifyKey> keys = {{kKey, "current"}};
  VerifyOptions options = {};
  Clock::time_point now = kAtT;
};

// Faults inside the signed fields go through Signed, so the token matches and the fault itself is
// the reason to refuse; faults such as a second token are added to a finished query afterwards.
// Some values are close calls: "%2B724844092298" decodes to "+" and twelve digits, thirteen
// characters like a real t, and %ED%A0%80 has the shape of UTF-8 but encodes U+D800.
std::vector<Row> Rows() {
  const std::string example = Signed(kExample);
  const std::string token = TokenOf(example);
  const std::string t = "&t=" + std::to_string(kT);
  VerifyOptions required;
  required.required = {"channel", "user"};
  VerifyOptions no_age;
  no_age.max_age = 0ms;
  VerifyOptions ahead_below_zero;
  ahead_below_zero.max_ahead = -1ms;
  return {
      {"the example", example, Verdict::kValid},
      {"UTF-8 in a value", Signed("k=caf%C3%A9+%E2%82%AC" + t),
       Verdict::kValid},
      {"a bad escape", example + "&x=%zz", Verdict::kBadEscape},
      {"a semicolon", example + "&x=1;2", Verdict::kSemicolon},
      {"no token", kExample, Verdict::kMissingToken},
      {"31 digits", WithToken(example, token.substr(1)), Verdict::kBadToken},
      {"a letter past f", WithToken(example, "g" + token.substr(1)),
       Verdict::kBadToken},
      {"two tokens", example + "&token=" + token, Verdict::kBadToken},
      {"an empty token", WithToken(example, ""), Verdict::kBadToken},
      {"a secret sent", example + "&secret=" + std::string(kKey),
       Verdict::kSecretSent},
      {"an empty secret sent", example + "&secret=", Verdict::kSecretSent},
      {"no t", "channel=0&token=" + token, Verdict::kMissingT},
      {"t in seconds", Signed("channel=0&t=1724844092"), Verdict::kBadT},
      {"t of 14 digits", Signed("channel=0&t=17248440922980"), Verdict::kBadT},
      {"t with a sign", Signed("channel=0&t=%2B724844092298"), Verdict::kBadT},
      {"two values of t", example + t, Verdict::kBadT},
      {"a repeated name", example + "&channel=evil", Verdict::kRepeatedName},
      {"a decoded \"&\" in a value", Signed("a=1%26b" + t),
       Verdict::kAmbiguousBytes},
      {"a decoded \"=\" in a name", Signed("a%3Db=1" + t),
       Verdict::kAmbiguousBytes},
      {"a line feed", Signed("a=x%0Ay" + t), Verdict::kAmbiguousBytes},
      {"a NUL in a name", Signed("a%00=1" + t), Verdict::kAmbiguousBytes},
      {"DEL", Signed("a=%7F" + t), Verdict::kAmbiguousBytes},
      {"a lone continuation byte", Signed("a=%80" + t),
       Verdict::kAmbiguousBytes},
      {"an overlong \"/\"", Signed("a=%C0%AF" + t), Verdict::kAmbiguousBytes},
      {"a surrogate", Signed("a=%ED%A0%80" + t), Verdict::kAmbiguousBytes},
      {"a cut sequence", Signed("a=caf%C3" + t), Verdict::kAmbiguousBytes},
      {"a required name absent",
       example,
       Verdict::kMissingField,
       {{kKey, "current"}},
       required},
      {"another key", example, Verdict::kMismatch, {{"other-secret", "old"}}},
      {"one millisecond too old",
       example,
       Verdict::kTooOld,
       {{kKey, "current"}},
       {},
       kAtT + 5min + 1ms},
      {"one millisecond too new",
       example,
       Verdict::kTooNew,
       {{kKey, "current"}},
       {},
       kAtT - 60s - 1ms},
      {"claimed before",
       example,
       Verdict::kReplayed,
       {{kKey, "current"}},
       Claiming(ClaimOutcome::kSeen)},
      {"the guard down",
       example,
       Verdict::kGuardUnavailable,
       {{kKey, "current"}},
       Claiming(ClaimOutcome::kUnavailable)},
      {"no keys", example, Verdict::kNoKeys, {}},
      {"max_age 0", example, Verdict::kBadOptions, {{kKey, "current"}}, no_age},
      {"max_ahead below 0",
       example,
       Verdict::kBadOptions,
       {{kKey, "current"}},
       ahead_below_zero},
      {"a key of no bytes", example, Verdict::kBadOptions, {{"", "empty"}}},
  };
}

TEST(Verify, EveryVerdict) {
  std::set<Verdict> seen;
  const std::string example = Signed(kExample);
  const std::string expected = TokenOf(example);
  for (const Row& row : Rows()) {
    const VerifyResult r = Verify(row.query, row.keys, row.options, row.now);
    EXPECT_EQ(r.verdict, row.verdict) << row.what << ": " << r.err;
    // The verdict Verify gave is recorded, not the one the row expects, so the count below rests
    // on real results.
    seen.insert(r.verdict);
    // The log line: one line, never a key, never the expected token.
    EXPECT_EQ(r.err.empty(), r.ok()) << row.what;
    EXPECT_EQ(r.err.find('\n'), std::string::npos) << row.what;
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << row.what;
    EXPECT_EQ(r.err.find(expected), std::string::npos) << row.what;
    EXPECT_TRUE(r.signing_masked.empty()) << row.what;
    // Fields are there to read only when they are valid.
    EXPECT_EQ(r.fields.empty(), !r.ok()) << row.what;
  }
  // Counts the enumerators as the last one plus one, which needs kBadOptions to stay last and the
  // values to run from 0 without gaps. A verdict added before it fails here until some row
  // produces it.
  EXPECT_EQ(seen.size(), static_cast<size_t>(Verdict::kBadOptions) + 1);
}

TEST(Verify, WhatAValidResultHolds) {
  VerifyOptions explain;
  explain.explain = true;
  const VerifyResult r =
      Verify(Signed(kExample), {{kKey, "current"}}, explain, kAtT + 1500ms);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.key, 0u);
  EXPECT_EQ(r.t_ms, kT);
  // Skew is the present minus t: positive for a query from the past, negative for one from the
  // future.
  EXPECT_EQ(r.skew_ms, 1500);
  // The secret stands where its name sorts among the fields, here between "end_time" and
  // "start_time", with its value masked. The token is no part of the signed string.
  EXPECT_EQ(r.signing_masked,
            "channel=0&end_time=1724860799999&secret=******&"
            "start_time=1724774400000&t=1724844092298");
  // Sorted, so that the order in which Verify returns the fields does not matter. The token is not
  // among them.
  EXPECT_EQ(testing::Sorted(r.fields),
            (testing::Fields{{"channel", {"0"}},
                             {"end_time", {"1724860799999"}},
                             {"start_time", {"1724774400000"}},
                             {"t", {"1724844092298"}}}));
  // Explained with the secret first and last by name, and refused.
  const VerifyResult first = Verify(Signed("z=1&t=" + std::to_string(kT)),
                                    {{"other", "old"}}, explain, kAtT);
  // An explanation is given for a refused token too. "secret" sorts before "t" and "z" but after
  // "a", which is why its place differs between these two queries.
  EXPECT_EQ(first.verdict, Verdict::kMismatch);
  EXPECT_EQ(first.signing_masked, "secret=******&t=1724844092298&z=1");
  const VerifyResult last = Verify(Signed("a=1&t=" + std::to_string(kT)),
                                   {{"other", "old"}}, explain, kAtT);
  EXPECT_EQ(last.signing_masked, "a=1&secret=******&t=1724844092298");
  EXPECT_EQ(last.err, "no key gives the token (tried \"old\")");
}

// The forgeries a lenient check lets through, each built from one signed
// query without the secret, and refused by the strict defaults; loosening
// the check that stops each lets it through, which shows that check is
// what stops it.
TEST(Verify, LengthExtensionIsRefused) {
  const std::string fields = "t=" + std::to_string(kT) + "&user=alice";
  const std::string query = Signed(fields);
  const std::string token = TokenOf(query);
  // What the forger knows: the signed message's digest, and its length
  // from a guess at the secret's ("secret=" + 32 bytes + "&" + the fields).
  const size_t length = 7 + kKey.size() + 1 + fields.size();
  // MD5's own padding, rebuilt: 0x80, zeros up to 56 bytes past a block edge, then the length.
  // Here length is 7 + 32 + 1 + 26 = 66, so 53 zeros follow the 0x80, and 66 + 62 = 128 fills two
  // blocks.
  std::string padding(1, '\x80');
  padding.append((55 - length % 64 + 64) % 64, '\0');
  // The length in bits, lowest byte first, as MD5 stores it: 66 * 8 = 528 = 0x210 becomes 10 02
  // and six zero bytes.
  for (int i = 0; i < 8; ++i) {
    padding += static_cast<char>((uint64_t{length} * 8) >> (8 * i));
  }
  ASSERT_EQ((length + padding.size()) % 64, 0u);
  // A digest is MD5's state after the last block, written out. Loading it back lets hashing go on
  // from there without the secret.
  detail::Md5Stream md5;
  for (size_t i = 0; i < 4; ++i) {
    uint32_t word = 0;
    for (size_t b = 0; b < 4; ++b) {
      // MD5 writes each state word lowest byte first, so the hex digits "01020304" are read back
      // as 0x04030201.
      word |= static_cast<uint32_t>(
                  std::stoul(token.substr(8 * i + 2 * b, 2), nullptr, 16))
              << (8 * b);
    }
    md5.state[i] = word;
  }
  // The 128 bytes count as hashed already, so that Md5Finish pads for the length of the whole
  // longer message. This works only at a block edge, which the assertion above ensures.
  md5.length = length + padding.size();
  // "zrole" sorts after "user", so the added field comes last in the signing string, where an
  // extension has to be.
  detail::Md5Add(md5, "&zrole=admin");
  std::string forged(32, '\0');
  detail::WriteHex(detail::Md5Finish(md5), forged.data());
  // It is the token of the forged signing string: the secret's bytes, then
  // the padding inside alice's value, then the new field.
  EXPECT_EQ(forged, Md5Data("secret=" + std::string(kKey) + "&" + fields +
                            padding + "&zrole=admin"));
  const std::string attack = "t=" + std::to_string(kT) + "&token=" + forged +
                             "&user=alice" + PlainEscape(padding) +
                             "&zrole=admin";
  const VerifyResult r = Verify(attack, {{kKey, "current"}}, {}, kAtT);
  EXPECT_EQ(r.verdict, Verdict::kAmbiguousBytes) << r.err;
  // The padding's 0x80 directly after "alice" is a continuation byte with nothing to continue.
  EXPECT_EQ(r.err, "field \"user\" holds bytes that are not UTF-8");
  VerifyOptions lenient;
  lenient.allow_ambiguous_bytes = true;
  EXPECT_EQ(Verify(attack, {{kKey, "current"}}, lenient, kAtT).verdict,
            Verdict::kValid);
}

TEST(Verify, MergedFieldsAreRefused) {
  const std::string t = "&t=" + std::to_string(kT);
  const std::string query = Signed("a=1&b=2" + t);
  // Decoded, the one value "1&b=2" under "a" gives the same signing string as the two fields a=1
  // and b=2, so the token of the signed query fits both.
  const std::string attack = "a=1%26b%3D2" + t + "&token=" + TokenOf(query);
  EXPECT_EQ(Verify(query, {{kKey, "k"}}, {}, kAtT).verdict, Verdict::kValid);
  EXPECT_EQ(Verify(attack, {{kKey, "k"}}, {}, kAtT).verdict,
            Verdict::kAmbiguousBytes);
  VerifyOptions lenient;
  lenient.allow_ambiguous_bytes = true;
  EXPECT_EQ(Verify(attack, {{kKey, "k"}}, lenient, kAtT).verdict,
            Verdict::kValid);
}

TEST(Verify, UnsignedRepeatsAreRefused) {
  // The token covers only the first value of a name, so the appended one does not change the
  // signing string.
  const std::string attack = Signed(kExample) + "&channel=evil";
  const VerifyResult r = Verify(attack, {{kKey, "k"}}, {}, kAtT);
  EXPECT_EQ(r.verdict, Verdict::kRepeatedName);
  EXPECT_EQ(r.err, "field \"channel\" has more than one value");
  VerifyOptions lenient;
  lenient.allow_repeated_names = true;
  const VerifyResult loose = Verify(attack, {{kKey, "k"}}, lenient, kAtT);
  ASSERT_EQ(loose.verdict, Verdict::kValid);
  EXPECT_EQ(FirstValue(loose.fields, "channel"), "0");  // the signed value
}

// One query written in other ways that read the same: still valid, with
// the same fields.
TEST(Verify, OtherFormsOfOneQueryAreValid) {
  const std::string query =
      Signed("name=Ab+c&channel=0&t=" + std::to_string(kT));
  // Sign put the names in order. The spellings that the replacements below look for must be in the
  // query, since std::string::replace throws when find gives npos.
  ASSERT_EQ(query.substr(0, 21), "channel=0&name=Ab+c&t");
  const std::string token = TokenOf(query);
  auto replace = [&query](std::string_view from, std::string_view to) {
    std::string q = query;
    q.replace(q.find(from), from.size(), to);
    return q;
  };
  const std::string t = "t=" + std::to_string(kT);
  // %41 is "A" and %63 is "c". Escapes are decoded in names, values and the token alike, the order
  // of the fields is free, and empty pieces between "&" are skipped.
  const std::vector<std::string> forms = {
      "token=" + token + "&" + t + "&name=Ab+c&channel=0",
      replace("name=Ab", "name=%41b"),
      replace("Ab+c", "Ab%20c"),
      replace("channel", "%63hannel"),
      replace(token, Upper(token)),
      replace(token, EscapeFirst(token)),
      "&&" + query + "&",
  };
  const testing::Fields expected =
      testing::Sorted(Verify(query, {{kKey, "k"}}, {}, kAtT).fields);
  for (const std::string& form : forms) {
    const VerifyResult r = Verify(form, {{kKey, "k"}}, {}, kAtT);
    EXPECT_EQ(r.verdict, Verdict::kValid) << form << ": " << r.err;
    EXPECT_EQ(testing::Sorted(r.fields), expected) << form;
  }
}

TEST(Verify, WindowEdges) {
  const std::string query = Signed(kExample);
  struct Edge {
    // The offset is added to t to make the present, so a positive one is the query's age.
    std::chrono::milliseconds max_age, max_ahead, offset;
    Verdict verdict;
  };
  // Both limits are inclusive: an age of exactly max_age passes and one millisecond more does not.
  // The last row's limit is the largest the type holds and must not overflow into a refusal.
  const Edge edges[] = {
      {5min, 60s, 5min, Verdict::kValid},
      {5min, 60s, 5min + 1ms, Verdict::kTooOld},
      {5min, 60s, -60s, Verdict::kValid},
      {5min, 60s, -60s - 1ms, Verdict::kTooNew},
      {1ms, 1ms, 1ms, Verdict::kValid},
      {1ms, 1ms, 2ms, Verdict::kTooOld},
      {1ms, 1ms, -1ms, Verdict::kValid},
      {1ms, 1ms, -2ms, Verdict::kTooNew},
      {std::chrono::milliseconds::max(), 1ms, 100000h, Verdict::kValid},
  };
  for (const Edge& e : edges) {
    VerifyOptions o;
    o.max_age = e.max_age;
    o.max_ahead = e.max_ahead;
    const VerifyResult r = Verify(query, {{kKey, "k"}}, o, kAtT + e.offset);
    EXPECT_EQ(r.verdict, e.verdict) << e.offset.count() << ": " << r.err;
    EXPECT_EQ(r.skew_ms, e.offset.count());
    EXPECT_EQ(r.t_ms, kT);
  }
}

TEST(Verify, RotationTellsWhichKeyMatched) {
  const std::vector<VerifyKey> keys = {{"new-secret-2025-aa", "2025"},
                                       {kKey, "2024"}};
  const VerifyResult old = Verify(Signed(kExample), keys, {}, kAtT);
  ASSERT_TRUE(old.ok()) << old.err;
  EXPECT_EQ(old.key, 1u);
  EXPECT_EQ(Verify(Signed(kExample, "new-secret-2025-aa"), keys, {}, kAtT).key,
            0u);
  // The same key twice: the first.
  EXPECT_EQ(Verify(Signed(kExample), {{kKey, "a"}, {kKey, "b"}}, {}, kAtT).key,
            0u);
  const VerifyResult none =
      Verify(Signed(kExample, "a third one"), keys, {}, kAtT);
  EXPECT_EQ(none.err, "no key gives the token (tried \"2025\", \"2024\")");
  EXPECT_EQ(none.key, SIZE_MAX);
  // The key is settled before the time, so a late query still names the one that matched. One hour
  // is 3600000 ms against the default of 300000.
  const VerifyResult late = Verify(Signed(kExample), keys, {}, kAtT + 1h);
  EXPECT_EQ(late.verdict, Verdict::kTooOld);
  EXPECT_EQ(late.key, 1u);
  EXPECT_EQ(late.err,
            "t 1724844092298 is 3600000 ms old, more than max_age 300000 ms "
            "(key \"2024\")");
}

TEST(Verify, ClaimsOnlyOnceTokenAndTimePass) {
  std::vector<std::pair<std::string, Clock::time_point>> claims;
  VerifyOptions o;
  // Records each claim and always answers fresh, so the verdicts below do not depend on earlier
  // calls.
  o.claim = [&claims](std::string_view token, Clock::time_point expires) {
    claims.emplace_back(token, expires);
    return ClaimOutcome::kFresh;
  };
  const std::string query = Signed(kExample);
  const std::string token = TokenOf(query);
  EXPECT_EQ(Verify(query, {{"other", "k"}}, o, kAtT).verdict,
            Verdict::kMismatch);
  EXPECT_EQ(Verify(query, {{kKey, "k"}}, o, kAtT + 1h).verdict,
            Verdict::kTooOld);
  EXPECT_EQ(Verify(query, {{kKey, "k"}}, o, kAtT - 1h).verdict,
            Verdict::kTooNew);
  EXPECT_EQ(Verify(query + "&a=1&a=2", {{kKey, "k"}}, o, kAtT).verdict,
            Verdict::kRepeatedName);
  // A claim made for a refused query would use up its token, and the same query would then be
  // reported as a replay when it could have passed.
  EXPECT_TRUE(claims.empty());
  EXPECT_TRUE(
      Verify(WithToken(query, Upper(token)), {{kKey, "k"}}, o, kAtT).ok());
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].first, token);  // lowercase, whatever was sent
  // This is t plus the default max_age; past that moment the window refuses the query by itself,
  // and a guard has nothing left to remember.
  EXPECT_EQ(claims[0].second, kAtT + 5min);
}

// ---------------------------------------------------------------------------
// ReplayCache

std::string NthToken(size_t n) { return Md5Data(std::to_string(n)); }

TEST(ReplayCache, FreshThenSeenInAnyCaseOrEscape) {
  ReplayCache cache(100);
  VerifyOptions o;
  o.claim = [&cache](std::string_view token, Clock::time_point expires) {
    return cache.Claim(token, expires);
  };
  // Its expiry lies in the past of the real clock; a window around the
  // real clock lets the query through.
  const Clock::time_point now = Clock::now();
  // Rounded down to t's resolution, so the present is never before t and less than one millisecond
  // after it.
  const int64_t now_ms =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch())
          .count();
  const std::string query = Signed("a=1&t=" + std::to_string(now_ms));
  const std::string token = TokenOf(query);
  // ReplayCache lets entries go by the real clock, so with kAtT as the present the second call
  // would be fresh again rather than a replay.
  EXPECT_EQ(Verify(query, {{kKey, "k"}}, o, now).verdict, Verdict::kValid);
  EXPECT_EQ(Verify(query, {{kKey, "k"}}, o, now).verdict, Verdict::kReplayed);
  EXPECT_EQ(
      Verify(WithToken(query, Upper(token)), {{kKey, "k"}}, o, now).verdict,
      Verdict::kReplayed);
  EXPECT_EQ(Verify(WithToken(query, EscapeFirst(token)), {{kKey, "k"}}, o, now)
                .verdict,
            Verdict::kReplayed);
}

TEST(ReplayCache, EntriesEndAtTheirExpiry) {
  ReplayCache cache(100);
  // The next three claims must fall inside these 20 ms, while the entry lives.
  const Clock::time_point soon = Clock::now() + 20ms;
  EXPECT_EQ(cache.Claim(NthToken(1), soon), ClaimOutcome::kFresh);
  EXPECT_EQ(cache.Claim(NthToken(1), soon), ClaimOutcome::kSeen);
  EXPECT_EQ(cache.Claim(Upper(NthToken(1)), soon), ClaimOutcome::kSeen);
  // An expiry already past takes no place.
  const Clock::time_point past = Clock::now() - 1s;
  EXPECT_EQ(cache.Claim(NthToken(2), past), ClaimOutcome::kFresh);
  EXPECT_EQ(cache.Claim(NthToken(2), past), ClaimOutcome::kFresh);
  std::this_thread::sleep_until(soon + 5ms);
  EXPECT_EQ(cache.Claim(NthToken(1), Clock::now() + 1h), ClaimOutcome::kFresh);
  EXPECT_EQ(cache.Claim(NthToken(1), Clock::now() + 1h), ClaimOutcome::kSeen);
}

TEST(ReplayCache, FullOfLiveEntriesFailsClosed) {
  ReplayCache cache(2);
  const Clock::time_point soon = Clock::now() + 20ms;
  const Clock::time_point later = Clock::now() + 1h;
  EXPECT_EQ(cache.Claim(NthToken(1), soon), ClaimOutcome::kFresh);
  EXPECT_EQ(cache.Claim(NthToken(2), later), ClaimOutcome::kFresh);
  // Dropping a live entry to make room would let its token pass again, so the newcomer is turned
  // away instead.
  EXPECT_EQ(cache.Claim(NthToken(3), later), ClaimOutcome::kUnavailable);
  // A token already held is recognised even when the cache is full. The later expiry passed here
  // does not prolong the entry: token 1 still gives up its place at `soon`.
  EXPECT_EQ(cache.Claim(NthToken(1), later), ClaimOutcome::kSeen);
  EXPECT_EQ(cache.Claim(NthToken(2), later), ClaimOutcome::kSeen);
  std::this_thread::sleep_until(soon + 5ms);
  EXPECT_EQ(cache.Claim(NthToken(3), later), ClaimOutcome::kFresh);
  EXPECT_EQ(cache.Claim(NthToken(2), later), ClaimOutcome::kSeen);
  EXPECT_EQ(cache.Claim(NthToken(3), later), ClaimOutcome::kSeen);

  // Never room for one.
  ReplayCache none(0);
  EXPECT_EQ(none.Claim(NthToken(1), later), ClaimOutcome::kUnavailable);
}

// Grown from its first size to its largest, and made afresh on the way, it
// forgets no live token; tokens that are not 32 hexadecimal digits are
// claimed too.
TEST(ReplayCache, GrowsWithoutForgetting) {
  constexpr size_t kCount = 20000;
  // The count equals the capacity, so the last claim fills the cache exactly and none is turned
  // away.
  ReplayCache cache(kCount);
  const Clock::time_point later = Clock::now() + 1h;
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(cache.Claim(NthToken(i), later), ClaimOutcome::kFresh) << i;
  }
  // A second pass once the growth is over: a token lost on the way would not answer kSeen.
  for (size_t i = 0; i < kCount; ++i) {
    ASSERT_EQ(cache.Claim(NthToken(i), later), ClaimOutcome::kSeen) << i;
  }
  // Refused because the cache is full, not because of its form, as the empty cache below shows.
  EXPECT_EQ(cache.Claim("not a digest", later), ClaimOutcome::kUnavailable);
  ReplayCache words(2);
  EXPECT_EQ(words.Claim("not a digest", later), ClaimOutcome::kFresh);
  EXPECT_EQ(words.Claim("not a digest", later), ClaimOutcome::kSeen);
}

TEST(ReplayCache, ThreadsClaimEachTokenOnce) {
  // Four threads make 8000 claims on the same 2000 tokens. The capacity is well above 2000, so a
  // full cache cannot hide a double claim, and each token must come out fresh exactly once.
  ReplayCache cache(10000);
  const Clock::time_point later = Clock::now() + 1h;
  std::atomic<size_t> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (size_t i = 0; i < 2000; ++i) {
        if (cache.Claim(NthToken(i), later) == ClaimOutcome::kFresh) ++fresh;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(fresh.load(), 2000u);
}

}  // namespace
}  // namespace apisign
