// apisign::Verify on what apisign::Sign gives. For every text Sign accepts,
// its query verifies with the right key at now = t exactly when a plain
// model of the strict checks passes the fields (every name but the secret
// once, no token among them, t of 13 digits, names and values UTF-8 without
// control bytes, "&" or, in a name, "="), and then holds the fields read,
// less the secret. A query so verified, changed in one byte, verifies again
// exactly when it still reads as the same fields (the token's digits in
// either case). Each input is tried as it is, after "t=<13 digits>&secret=
// s3cr3t&", and so with every ";" made "&" and every "%" that starts no
// escape made "+".
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apisign/sign.h"
#include "apisign/source.h"
#include "apisign/verify.h"
#include "check.h"

namespace {

using Clock = std::chrono::system_clock;

// Whether `s` is UTF-8 (RFC 3629's table of well-formed sequences) without
// a byte below 0x20, 0x7F, "&" or, in a name, "=".
bool PlainOk(std::string_view s, bool name) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F || c == '&' || (name && c == '=')) {
        return false;
      }
      ++i;
      continue;
    }
    // The number of continuation bytes and the range of the first of them.
    size_t more = 0;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + more >= s.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
    }
    i += more + 1;
  }
  return true;
}

bool ThirteenDigits(std::string_view t) {
  if (t.size() != 13) return false;
  for (const char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What `query` reads as, the token's digits in lowercase; "" with a
// failure mark when it does not read.
fuzz::Fields Canon(std::string_view query, bool* read_ok) {
  const apisign::ReadResult r = apisign::ReadQuery(query);
  *read_ok = r.failure == apisign::Failure::kNone;
  fuzz::Fields fields = fuzz::AllFields(r.values);
  const auto token = fields.find("token");
  if (token != fields.end()) {
    for (std::string& v : token->second) {
      for (char& c : v) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
      }
    }
  }
  return fields;
}

void Check(std::string_view text, const uint8_t* data, size_t size) {
  const apisign::SignResult sig = apisign::Sign(text);
  if (sig.failure != apisign::Failure::kNone) return;
  const apisign::ReadResult read =
      apisign::ReadQuery(apisign::detail::TrimSpace(text));
  FUZZ_CHECK(read.failure == apisign::Failure::kNone);
  const fuzz::Fields fields = fuzz::AllFields(read.values);
  const std::string key(apisign::FirstValue(read.values, "secret"));
  const std::string t(apisign::FirstValue(read.values, "t"));

  // The plain model of the strict checks, and the fields a valid result
  // holds.
  bool strict = fields.count("token") == 0 && ThirteenDigits(t);
  fuzz::Fields expected;
  for (const auto& [name, values] : fields) {
    if (name == "secret") continue;
    expected[name] = values;
    strict = strict && values.size() == 1 && PlainOk(name, true);
    for (const std::string& v : values) strict = strict && PlainOk(v, false);
  }
  const Clock::time_point now =
      ThirteenDigits(t)
          ? Clock::time_point(std::chrono::milliseconds(std::stoll(t)))
          : Clock::now();
  const std::vector<apisign::VerifyKey> keys = {{key, "k"}};
  const apisign::VerifyResult r = apisign::Verify(sig.query, keys, {}, now);
  FUZZ_CHECK(r.ok() == strict);
  if (!strict) return;
  FUZZ_CHECK(fuzz::AllFields(r.fields) == expected);
  const std::string wrong = key + "x";
  FUZZ_CHECK(apisign::Verify(sig.query, {{wrong, "w"}}, {}, now).verdict ==
             apisign::Verdict::kMismatch);

  // One byte changed, at every place of a short query or at 128 places of a
  // longer one, to a byte the input picks and to the byte of the other case.
  bool read_ok = false;
  const fuzz::Fields same = Canon(sig.query, &read_ok);
  const size_t n = sig.query.size();
  const size_t step = n <= 128 ? 1 : n / 128;
  for (size_t pos = size == 0 ? 0 : data[0] % step; pos < n; pos += step) {
    const auto was = static_cast<unsigned char>(sig.query[pos]);
    const unsigned char picked =
        size == 0 ? static_cast<unsigned char>(was + 1) : data[pos % size];
    for (const unsigned char to :
         {picked, static_cast<unsigned char>(was ^ 0x20)}) {
      if (to == was) continue;
      std::string changed = sig.query;
      changed[pos] = static_cast<char>(to);
      const bool valid = apisign::Verify(changed, keys, {}, now).ok();
      const bool reads_same = Canon(changed, &read_ok) == same && read_ok;
      FUZZ_CHECK(valid == reads_same);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Check(text, data, size);
  const std::string signed_text =
      std::string("t=1724844092298&secret=s3cr3t&").append(text);
  Check(signed_text, data, size);
  Check(fuzz::Readable(signed_text), data, size);
  return 0;
}
