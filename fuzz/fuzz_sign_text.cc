// apisign::Sign on any bytes gives what the library's operations composed
// give: ReadQuery, the field checks, GenSignForURL, SetField and WriteQuery.
// Each input is tried as it is, after "t=1&secret=s&", and so
// with every ";" made "&" and every "%" that starts no escape made "+", so
// that many inputs get as far as signing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "apisign/run_checks.h"
#include "apisign/sign.h"
#include "apisign/source.h"
#include "check.h"
#include "echo.h"

namespace {

void CheckRoutes(std::string_view text) {
  const apisign::SignResult got = apisign::Sign(text);
  apisign::ReadResult read =
      apisign::ReadQuery(apisign::detail::TrimSpace(text));
  apisign::Failure failure = read.failure;
  if (failure == apisign::Failure::kNone) {
    failure = api::FieldsFailure(read.values);
  }
  FUZZ_CHECK(got.failure == failure);
  FUZZ_CHECK(got.err.empty() == (failure == apisign::Failure::kNone));
  if (failure != apisign::Failure::kNone) {
    FUZZ_CHECK(got.query.empty() && got.token.empty());
    return;
  }
  const apisign::Signature sig = apisign::GenSignForURL(
      apisign::FirstValue(read.values, "secret"), read.values);
  FUZZ_CHECK(got.token == sig.token &&
             sig.token == apisign::Md5Data(sig.signing));
  apisign::SetField(read.values, "token", sig.token);
  FUZZ_CHECK(got.query == apisign::WriteQuery(read.values));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckRoutes(text);
  const std::string signed_text = std::string("t=1&secret=s&").append(text);
  CheckRoutes(signed_text);
  CheckRoutes(fuzz::Readable(signed_text));
  return 0;
}
