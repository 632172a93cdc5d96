// The server's side: checks a received query string, signed as Sign signs,
// against one or more shared secrets, strictly by default, and guards
// against replays with a claim on each accepted token.
//
// The signature is MD5 over the fields joined raw, so three forgeries need
// nothing but a signed query to build: MD5's length extension (padding and
// a new field appended inside the last value by name), fields merged or
// split by a decoded '&' or '=' (`a=1%26b%3D2` signs as `a=1&b=2`), and a
// repeated name, whose values after the first are never signed. Verify
// refuses all three by default: every name once, no decoded '&' or '=' in a
// name nor '&' in a value, no control bytes, UTF-8 only, and `t` exactly 13
// decimal digits. Loosening `allow_repeated_names` or
// `allow_ambiguous_bytes` opens the matching forgery again.
//
// No call throws anything but std::bad_alloc (or what `claim` throws), and
// none changes anything process-wide.
#ifndef APISIGN_VERIFY_H_
#define APISIGN_VERIFY_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "export.h"
#include "query.h"

namespace apisign {

// A shared secret, and a name for it that a log may show (never the secret).
struct VerifyKey {
  std::string_view secret;
  std::string_view label;
};

// Each outcome of Verify, in the order the checks are made.
enum class Verdict : unsigned char {
  kValid = 0,
  kBadEscape,         // the query cannot be read: a bad "%" escape
  kSemicolon,         // the query cannot be read: a ";" in a name or value
  kMissingToken,      // no `token`
  kBadToken,          // not exactly one value of 32 hex digits (either case)
  kSecretSent,        // the query carries a `secret` field: refused
  kMissingT,          // no `t`
  kBadT,              // not one value of 13 decimal digits (milliseconds)
  kRepeatedName,      // a name with more than one value
  kAmbiguousBytes,    // decoded '&' or '=' in a name, '&' in a value, a byte
                      // below 0x20 or 0x7F, or bytes that are not UTF-8
  kMissingField,      // a name in VerifyOptions::required is absent
  kMismatch,          // no key gives the token
  kTooOld,            // the token is right, t is before now - max_age
  kTooNew,            // the token is right, t is after now + max_ahead
  kReplayed,          // the claim says the token was seen already
  kGuardUnavailable,  // the claim could not be made: refused (fails closed)
  kNoKeys,            // no key given
  kBadOptions,        // a window width of zero or less, or a key of no bytes
};

// What a claim on a token answers: first seen now, seen before, or the
// guard could not tell (Verify then refuses).
enum class ClaimOutcome : unsigned char { kFresh, kSeen, kUnavailable };

struct VerifyOptions {
  // The window: valid when now - max_age <= t <= now + max_ahead.
  std::chrono::milliseconds max_age{std::chrono::minutes(5)};
  std::chrono::milliseconds max_ahead{std::chrono::seconds(60)};
  bool allow_repeated_names = false;
  bool allow_ambiguous_bytes = false;
  std::vector<std::string_view> required;  // names that must be present
  // Called only once the token and the time are right: claims the token
  // (its 32 lowercase digits) until `expires`. Empty: no replay guard.
  std::function<ClaimOutcome(std::string_view token,
                             std::chrono::system_clock::time_point expires)>
      claim;
  bool explain = false;  // fill VerifyResult::signing_masked
};

struct VerifyResult {
  Verdict verdict = Verdict::kValid;
  // One line for a log: the verdict's reason, with the field at fault, the
  // keys' labels, t and the skew where they apply; never a secret, never the
  // expected token.
  std::string err;
  size_t key = SIZE_MAX;  // index in `keys` of the key that matched
  int64_t t_ms = 0;       // the query's t, once read
  int64_t skew_ms = 0;    // now - t, in whole milliseconds, once t is read
  // With explain, once the form passed: the signing string with the
  // secret's value as "******".
  std::string signing_masked;
  // When valid: the fields without token (never a secret), to read values
  // from; empty otherwise.
  QueryValues fields;
  bool ok() const { return verdict == Verdict::kValid; }
};

// Checks `query` (a query string as received: not trimmed) signed with one
// of `keys`: reads it as ReadQuery does, checks its form, then the token
// (every key tried, the digests compared without a data-dependent branch),
// then the window, then the claim. Leaves no byte of a key in a heap block
// it freed, nor in the stack below its caller.
APISIGN_EXPORT VerifyResult Verify(std::string_view query,
                                   const std::vector<VerifyKey>& keys,
                                   const VerifyOptions& options = {},
                                   std::chrono::system_clock::time_point now =
                                       std::chrono::system_clock::now());

// A bounded replay guard for one process, safe to share between threads;
// its Claim fits VerifyOptions::claim. It holds at most max_entries tokens,
// each as its 16 bytes (a token of 32 hexadecimal digits in either case is
// one token; any other text stands for its MD5 digest). Entries end at their
// expiry. When every place is taken it drops the expired entries, at most
// once for each sixteenth of them that expired (so that this costs a claim
// little on average): until then, and when all are live, it answers
// kUnavailable (fails closed). It never forgets a live entry.
class APISIGN_EXPORT ReplayCache {
 public:
  explicit ReplayCache(size_t max_entries);
  ~ReplayCache();
  ReplayCache(const ReplayCache&) = delete;
  ReplayCache& operator=(const ReplayCache&) = delete;

  // kFresh and the token held until `expires` (not held when that has
  // passed), kSeen while an earlier claim is live, or kUnavailable.
  ClaimOutcome Claim(std::string_view token,
                     std::chrono::system_clock::time_point expires);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace apisign

#endif  // APISIGN_VERIFY_H_
