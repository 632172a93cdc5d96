// Verify: a received query's form, its token against each key, its time
// against the window, then the claim on its token.
#include <array>
#include <cassert>
#include <cstdint>
#include <string>
#include <utility>

#include "apisign/verify.h"
#include "field_store.h"
#include "md5.h"
#include "query_internal.h"
#include "quote.h"
#include "run_checks.h"
#include "secret.h"
#include "sign_text.h"
#include "signing_walk.h"
#include "source.h"
#include "verify_internal.h"

namespace apisign {
namespace detail {
namespace {

using FieldId = FieldStore::FieldId;
using Digest = std::array<uint8_t, 16>;

constexpr std::string_view kTField = "t";
constexpr size_t kTDigits = 13;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 16 bytes that `s`, 32 hexadecimal digits of either case, stands for;
// false when it is anything else.
bool ReadToken(std::string_view s, Digest* out) {
  if (s.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    const int hi = HexValue(s[2 * i]);
    const int lo = HexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    (*out)[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// The number that `s`, exactly kTDigits decimal digits, stands for; false
// when it is anything else.
bool ReadT(std::string_view s, int64_t* out) {
  if (s.size() != kTDigits) return false;
  int64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = v;
  return true;
}

// Why a decoded name or value is ambiguous, or nullptr when it is not: a
// "&" (or in a name a "="), which would move a field's bounds in the
// signing string; a byte below 0x20 or 0x7F; bytes that are not UTF-8 (MD5's
// padding holds both).
const char* AmbiguousIn(std::string_view s, bool name) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return "a control byte";
      if (c == '&' || (name && c == '=')) {
        return name ? "a decoded \"&\" or \"=\" in its name"
                    : "a decoded \"&\" in its value";
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const size_t len = DecodeUtf8(s.substr(i), &cp);
    if (len == 0) return "bytes that are not UTF-8";
    i += len;
  }
  return nullptr;
}

// 1 when `diff` is 0, else 0, without a branch on it.
inline size_t IsZero(unsigned diff) {
  return static_cast<size_t>((static_cast<uint64_t>(diff) - 1) >> 63);
}

// `v` as it is, hidden from the optimiser, so that it does not turn the
// selects below into branches on it.
inline size_t Opaque(size_t v) {
#if defined(__GNUC__)
  __asm__("" : "+r"(v));
#endif
  return v;
}

// A field's name for a log line: quoted, and cut after 64 bytes.
std::string Shown(std::string_view name) {
  constexpr size_t kShown = 64;
  return name.size() <= kShown ? QuoteText(name)
                               : QuoteText(name.substr(0, kShown)) + "...";
}

std::string Labels(const std::vector<VerifyKey>& keys) {
  std::string out;
  for (const VerifyKey& key : keys) {
    if (!out.empty()) out += ", ";
    out += QuoteText(key.label);
  }
  return out;
}

// Verify's checks up to the claim, which fill `checked`.
void Check(std::string_view query, const std::vector<VerifyKey>& keys,
           const VerifyOptions& options,
           std::chrono::system_clock::time_point now, VerifyChecked& checked) {
  VerifyResult& r = checked.result;
  auto fail = [&r](Verdict verdict, std::string err) {
    r.verdict = verdict;
    r.err = std::move(err);
  };
  if (options.max_age.count() <= 0 || options.max_ahead.count() <= 0) {
    return fail(Verdict::kBadOptions,
                "max_age and max_ahead must be more than zero");
  }
  if (keys.empty()) return fail(Verdict::kNoKeys, "no key given");
  for (const VerifyKey& key : keys) {
    if (key.secret.empty()) {
      return fail(Verdict::kBadOptions,
                  "key " + QuoteText(key.label) + " has an empty secret");
    }
  }

  // The query as received, read into the result's own fields. A bad escape
  // inside a value of a field named secret is quoted masked.
  FieldStore& store = Store(r.fields);
  const ReadResult read =
      ReadQueryInto(store, SecretBytes(query.begin(), query.end()), 0,
                    query.size(), {nullptr, query});
  if (read.failure == Failure::kSemicolon) {
    return fail(Verdict::kSemicolon, read.err);
  }
  if (read.failure == Failure::kBadEscape) {
    return fail(Verdict::kBadEscape, read.err);
  }

  // The form, in one walk over every value: which names come twice, and the
  // first field with ambiguous bytes.
  const bool repeats = !store.OneValueEach();
  bool token_twice = false;
  bool t_twice = false;
  std::string_view repeated;
  bool any_repeated = false;
  std::string_view ambiguous;
  const char* ambiguous_why = nullptr;
  std::string_view previous;
  bool first = true;
  store.ForEachInOrder([&](FieldId f) {
    const std::string_view name = store.Name(f);
    if (repeats && !first && name == previous) {
      if (name == kTokenField) {
        token_twice = true;
      } else if (name == kTField) {
        t_twice = true;
      } else if (!any_repeated) {
        repeated = name;
        any_repeated = true;
      }
    }
    previous = name;
    first = false;
    if (ambiguous_why == nullptr && !options.allow_ambiguous_bytes) {
      ambiguous_why = AmbiguousIn(name, true);
      if (ambiguous_why == nullptr) {
        ambiguous_why = AmbiguousIn(store.Value(f), false);
      }
      if (ambiguous_why != nullptr) ambiguous = name;
    }
  });

  const FieldId token_field = store.Find(kTokenField);
  Digest given{};
  if (token_field == FieldStore::kNoField) {
    return fail(Verdict::kMissingToken, "missing field [token]");
  }
  if (token_twice || !ReadToken(store.Value(token_field), &given)) {
    return fail(Verdict::kBadToken,
                "field [token] is not one value of 32 hexadecimal digits");
  }
  if (store.Find(kSecretField) != FieldStore::kNoField) {
    return fail(Verdict::kSecretSent, "the query carries field [secret]");
  }
  const FieldId t_field = store.Find(kTField);
  if (t_field == FieldStore::kNoField) {
    return fail(Verdict::kMissingT, "missing field [t]");
  }
  int64_t t = 0;
  if (t_twice || !ReadT(store.Value(t_field), &t)) {
    return fail(Verdict::kBadT,
                "field [t] is not one value of 13 decimal digits "
                "(milliseconds)");
  }
  r.t_ms = t;
  const int64_t now_ms =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch())
          .count();
  r.skew_ms = now_ms - t;
  if (any_repeated && !options.allow_repeated_names) {
    return fail(Verdict::kRepeatedName,
                "field " + Shown(repeated) + " has more than one value");
  }
  if (ambiguous_why != nullptr) {
    return fail(Verdict::kAmbiguousBytes,
                "field " + Shown(ambiguous) + " holds " + ambiguous_why);
  }
  for (const std::string_view name : options.required) {
    if (store.Find(name) == FieldStore::kNoField) {
      return fail(Verdict::kMissingField, "missing field " + Shown(name));
    }
  }

  // The signing string, every field but the token, with "secret=" and a key
  // at the secret's place: what comes before the key is hashed once, what
  // comes after it is kept as text and hashed once for each key.
  Md5Stream before;
  std::string after;
  SigningPieces head{&before, options.explain ? &r.signing_masked : nullptr};
  SigningPieces tail{nullptr, &after, true};
  WalkSigning(store, [&](FieldId f, std::string_view name, std::string_view) {
    if (name < kSecretField) return &head;
    return f == token_field ? nullptr : &tail;
  });
  if (head.any) Md5AddByte(before, '&');
  Md5Add(before, kSecretField);
  Md5AddByte(before, '=');
  if (options.explain) {
    if (head.any) r.signing_masked += '&';
    r.signing_masked.append(kSecretField).append(1, '=').append(kMask);
    r.signing_masked += after;
  }

  // Every key is tried, and each digest compared whole, so that the time
  // taken tells neither which key matched nor how much of a digest did.
  size_t found = 0;
  size_t match = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    Md5Stream md5 = before;
    Md5Add(md5, keys[i].secret);
    Md5Add(md5, after);
    const Digest digest = Md5Finish(md5);
    unsigned diff = 0;
    for (size_t j = 0; j < digest.size(); ++j) diff |= digest[j] ^ given[j];
    // The first key that matches: take is 1 for it alone.
    const size_t equal = IsZero(diff);
    const size_t take = Opaque(equal & ~found);
    found |= equal;
    match = (match & (take - 1)) | (i & (0 - take));
  }
  if (found == 0) {
    return fail(Verdict::kMismatch,
                "no key gives the token (tried " + Labels(keys) + ")");
  }
  r.key = match;
  const std::string by = " (key " + QuoteText(keys[match].label) + ")";

  // The window; t is at most 13 digits and now in range, so no sum
  // overflows.
  if (r.skew_ms > options.max_age.count()) {
    return fail(Verdict::kTooOld,
                "t " + std::to_string(t) + " is " + std::to_string(r.skew_ms) +
                    " ms old, more than max_age " +
                    std::to_string(options.max_age.count()) + " ms" + by);
  }
  if (-r.skew_ms > options.max_ahead.count()) {
    return fail(Verdict::kTooNew,
                "t " + std::to_string(t) + " is " + std::to_string(-r.skew_ms) +
                    " ms ahead, more than max_ahead " +
                    std::to_string(options.max_ahead.count()) + " ms" + by);
  }

  // The claim lasts until the window refuses the query anyway: t + max_age,
  // or the clock's last point when that lies past it.
  using Clock = std::chrono::system_clock;
  constexpr int64_t kLastMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          Clock::duration::max())
          .count();
  const int64_t expires_ms = options.max_age.count() > kLastMs - t
                                 ? kLastMs
                                 : t + options.max_age.count();
  checked.expires =
      Clock::time_point(std::chrono::duration_cast<Clock::duration>(
          std::chrono::milliseconds(expires_ms)));
  WriteHex(given, checked.token.data());
  DeleteField(r.fields, kTokenField);
}

}  // namespace

// Never inlined into Verify, whose frame must hold nothing of a key.
[[gnu::noinline]] VerifyChecked VerifyUnscrubbed(
    std::string_view query, const std::vector<VerifyKey>& keys,
    const VerifyOptions& options, std::chrono::system_clock::time_point now) {
  VerifyChecked checked;
  Check(query, keys, options, now, checked);
  return checked;
}

}  // namespace detail

VerifyResult Verify(std::string_view query, const std::vector<VerifyKey>& keys,
                    const VerifyOptions& options,
                    std::chrono::system_clock::time_point now) {
  detail::VerifyChecked checked =
      detail::VerifyUnscrubbed(query, keys, options, now);
  detail::ScrubStackBelow();
  VerifyResult& r = checked.result;
  // The claim runs on a clean stack, after every check that touched a key.
  if (r.ok() && options.claim) {
    const ClaimOutcome outcome = options.claim(
        std::string_view(checked.token.data(), checked.token.size()),
        checked.expires);
    if (outcome == ClaimOutcome::kSeen) {
      r.verdict = Verdict::kReplayed;
      r.err = "the token was claimed before (t " + std::to_string(r.t_ms) +
              ", key " + detail::QuoteText(keys[r.key].label) + ")";
    } else if (outcome != ClaimOutcome::kFresh) {
      r.verdict = Verdict::kGuardUnavailable;
      r.err = "the replay guard could not claim the token";
    }
  }
  // Fields a handler could read only when they are valid.
  if (!r.ok()) r.fields = QueryValues();
  return std::move(r);
}

}  // namespace apisign
