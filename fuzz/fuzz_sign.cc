// Md5Data against OpenSSL's MD5, and GenSignForURL over fields of any bytes:
// the signing string holds every name once with its first value, names in
// ascending byte order, the secret where secret_pos/secret_len say, the
// token is the signing string's digest, and the secret leaves the fields.
#include <openssl/evp.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/query.h"
#include "apisign/sign.h"
#include "check.h"

namespace {

std::string OpenSslMd5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  FUZZ_CHECK(
      EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) == 1);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 0xF];
  }
  return hex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input as a message to digest.
  const std::string_view whole = fuzz::AsText(data, size);
  const std::string digest = apisign::Md5Data(whole);
  FUZZ_CHECK(digest == OpenSslMd5Hex(whole));

  // The same bytes as a secret and fields: names and values of any bytes,
  // "secret" among the names or not, a name with one value or several.
  FuzzedDataProvider in(data, size);
  const std::string secret = in.ConsumeRandomLengthString();
  std::vector<std::pair<std::string, std::string>> pairs;
  fuzz::Fields before;
  while (in.remaining_bytes() > 0) {
    std::string name = in.ConsumeBool() ? std::string("secret")
                                        : in.ConsumeRandomLengthString();
    const int count = in.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < count; ++i) {
      pairs.emplace_back(name, in.ConsumeRandomLengthString());
      before[name].push_back(pairs.back().second);
    }
  }
  apisign::QueryValues fields = fuzz::MakeFields(pairs);
  FUZZ_CHECK(fuzz::AllFields(fields) == before);

  const apisign::Signature sig = apisign::GenSignForURL(secret, fields);

  // The secret is gone; everything else is as it was.
  before.erase(std::string("secret"));
  FUZZ_CHECK(fuzz::AllFields(fields) == before);

  // Walk the signing string with the names known to be in it.
  std::vector<std::string> names;
  for (const auto& [name, values] : before) names.push_back(name);
  names.push_back("secret");
  std::sort(names.begin(), names.end(), fuzz::UnsignedLess);
  const std::string_view signing = sig.signing;
  size_t pos = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    std::string_view value = secret;
    if (name != "secret") {
      const auto& values = before.at(name);
      value = values.empty() ? std::string_view()
                             : std::string_view(values.front());
    }
    if (i > 0) {
      FUZZ_CHECK(signing.substr(pos, 1) == "&");
      ++pos;
    }
    FUZZ_CHECK(signing.substr(pos, name.size()) == name);
    pos += name.size();
    FUZZ_CHECK(signing.substr(pos, 1) == "=");
    ++pos;
    if (name == "secret") {
      FUZZ_CHECK(sig.secret_pos == pos && sig.secret_len == secret.size());
    }
    FUZZ_CHECK(signing.substr(pos, value.size()) == value);
    pos += value.size();
  }
  FUZZ_CHECK(pos == signing.size());

  FUZZ_CHECK(sig.token == OpenSslMd5Hex(signing));
  FUZZ_CHECK(sig.token == apisign::Md5Data(signing));
  return 0;
}
