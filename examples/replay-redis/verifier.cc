// A server's check of signed queries, with a replay guard in Redis that
// every server of a fleet shares, and the client's signing beside it.
//
//   verifier --redis HOST:PORT --key-file FILE
//     reads one query string a line on standard input and writes, a line
//     for each, the name of Verify's verdict (kValid, kReplayed, ...); a
//     refusal's reason goes to standard error.
//   verifier --key-file FILE --sign FIELDS
//     writes FIELDS (a query string) signed with the key, with `t` the
//     current time in milliseconds, as a client sends it.
//
// FILE holds the shared secret: its bytes, less one line break at the end.
#include <apisign/sign.h>
#include <apisign/verify.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "redis_claim.h"

namespace {

// How long a claim may take to connect, and then to be answered.
constexpr std::chrono::milliseconds kRedisTimeout{200};

// The verdicts' names, in the order Verdict declares them.
constexpr const char* kVerdictNames[] = {
    "kValid",        "kBadEscape",      "kSemicolon",    "kMissingToken",
    "kBadToken",     "kSecretSent",     "kMissingT",     "kBadT",
    "kRepeatedName", "kAmbiguousBytes", "kMissingField", "kMismatch",
    "kTooOld",       "kTooNew",         "kReplayed",     "kGuardUnavailable",
    "kNoKeys",       "kBadOptions"};
static_assert(std::size(kVerdictNames) ==
              static_cast<size_t>(apisign::Verdict::kBadOptions) + 1);

const char* VerdictName(apisign::Verdict v) {
  const auto i = static_cast<size_t>(v);
  return i < std::size(kVerdictNames) ? kVerdictNames[i] : "unknown";
}

// The file's bytes less one "\n" or "\r\n" at the end; false when it cannot
// be read or holds nothing else.
bool ReadKeyFile(const char* path, std::string& secret) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  secret.assign(std::istreambuf_iterator<char>(in), {});
  if (!secret.empty() && secret.back() == '\n') secret.pop_back();
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return !secret.empty();
}

// "%XX" for every byte but RFC 3986's unreserved ones, so that the secret
// reads back as the same bytes.
std::string Escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
        (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' ||
        b == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

int SignNow(std::string_view fields, const std::string& secret) {
  const long long now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string text(fields);
  if (!text.empty()) text += '&';
  text += "t=" + std::to_string(now_ms) + "&secret=" + Escape(secret);
  const apisign::SignResult signed_query = apisign::Sign(text);
  if (signed_query.failure != apisign::Failure::kNone) {
    std::fprintf(stderr, "verifier: %s\n", signed_query.err.c_str());
    return 1;
  }
  std::printf("%s\n", signed_query.query.c_str());
  return 0;
}

int VerifyLines(const std::string& redis, const std::string& secret) {
  const size_t colon = redis.rfind(':');
  int port = 0;
  if (colon != std::string::npos) {
    const char* end = redis.data() + redis.size();
    if (std::from_chars(redis.data() + colon + 1, end, port).ptr != end) {
      port = 0;
    }
  }
  if (colon == std::string::npos || colon == 0 || port <= 0 || port > 65535) {
    std::fprintf(stderr, "verifier: --redis wants HOST:PORT\n");
    return 2;
  }
  // A write to a Redis that went away fails the claim, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  RedisClaim guard(redis.substr(0, colon), port, kRedisTimeout);

  const std::vector<apisign::VerifyKey> keys{{secret, "key-file"}};
  apisign::VerifyOptions options;
  options.claim = [&guard](std::string_view token,
                           std::chrono::system_clock::time_point expires) {
    return guard.Claim(token, expires);
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    const apisign::VerifyResult r = apisign::Verify(line, keys, options);
    if (!r.ok()) {
      std::fprintf(stderr, "verifier: %s%s%s\n", r.err.c_str(),
                   r.verdict == apisign::Verdict::kGuardUnavailable ? ": " : "",
                   r.verdict == apisign::Verdict::kGuardUnavailable
                       ? guard.error().c_str()
                       : "");
    }
    std::printf("%s\n", VerdictName(r.verdict));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string redis, key_file, fields;
  bool sign = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view opt = argv[i];
    if (opt == "--redis") {
      redis = argv[i + 1];
    } else if (opt == "--key-file") {
      key_file = argv[i + 1];
    } else if (opt == "--sign") {
      sign = true;
      fields = argv[i + 1];
    } else {
      redis.clear();
      key_file.clear();
      break;
    }
  }
  if (argc % 2 == 0 || key_file.empty() || sign == !redis.empty()) {
    std::fprintf(stderr,
                 "usage: verifier --redis HOST:PORT --key-file FILE  (queries "
                 "on standard input)\n"
                 "       verifier --key-file FILE --sign FIELDS\n");
    return 2;
  }
  std::string secret;
  if (!ReadKeyFile(key_file.c_str(), secret)) {
    std::fprintf(stderr, "verifier: cannot read a key from %s\n",
                 key_file.c_str());
    return 2;
  }
  return sign ? SignNow(fields, secret) : VerifyLines(redis, secret);
}
