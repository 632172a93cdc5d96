// Sign: the tool's run on a query file's text, for other programs.
#include <string>
#include <utility>

#include "run_checks.h"
#include "sign.h"
#include "sign_small.h"
#include "source.h"
#include "wiped.h"

namespace api {

// The small-text route where it takes the text, else the general route.
SignResult Sign(std::string_view text) {
  SignResult result;
  if (detail::SignSmall(TrimSpace(text), result)) return result;
  return detail::SignGeneral(text);
}

SignResult detail::SignGeneral(std::string_view text) {
  SignResult result;
  const std::string_view source = TrimSpace(text);
  ReadResult read = ReadQuery(source);
  if (!read.err.empty()) {
    detail::MaskBadEscape(read, SecretValueSpans(source));
    result.err.append(detail::kReadFailure).append(read.err).append("]");
    return result;
  }
  QueryValues& fields = read.values;
  if (const std::string_view failure = detail::FieldsFailure(fields);
      !failure.empty()) {
    result.err = failure;
    return result;
  }
  Signature sig =
      GenSignForURL(FirstValue(fields, detail::kSecretField), fields);
  const detail::WipeOnExit wipe_signing(sig.signing);
  SetField(fields, detail::kTokenField, sig.token);
  result.query = WriteQuery(fields);
  result.token = std::move(sig.token);
  return result;
}

}  // namespace api
