// Sign: the tool's run on a query file's text, for other programs.
#include <string>
#include <utility>

#include "apisign/sign.h"
#include "query_internal.h"
#include "run_checks.h"
#include "source.h"

namespace apisign {

SignResult Sign(std::string_view text) {
  SignResult result;
  const std::string_view source = TrimSpace(text);
  ReadResult read = ReadQuery(source);
  if (!read.err.empty()) {
    detail::MaskBadEscape(read, SecretValueSpans(source));
    result.err.append(detail::kReadFailure).append(read.err).append("]");
    result.failure = read.failure;
    return result;
  }
  QueryValues& fields = read.values;
  if (const Failure failure = detail::FieldsFailure(fields);
      failure != Failure::kNone) {
    result.err = detail::FieldsFailureText(failure);
    result.failure = failure;
    return result;
  }
  detail::SecretSignature sig =
      detail::SignFields(FirstValue(fields, detail::kSecretField), fields);
  SetField(fields, detail::kTokenField, sig.token);
  result.query = WriteQuery(fields);
  result.token = std::move(sig.token);
  return result;
}

}  // namespace apisign
