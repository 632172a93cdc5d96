#include "run_checks.h"

#include <string>

#include "query_internal.h"
#include "secret.h"

namespace apisign::detail {

std::string_view FieldsFailureText(Failure failure) {
  switch (failure) {
    case Failure::kMissingSecret:
      return "missing field [secret]";
    case Failure::kMissingT:
      return "missing field [t]";
    case Failure::kTokenGiven:
      return "the src string cannot contain field [token]";
    default:
      return {};
  }
}

Failure FieldsFailure(const QueryValues& fields) {
  return FieldsFailureOf(
      [&fields](std::string_view name) { return FirstValue(fields, name); });
}

void MaskBadEscape(ReadResult& read, const std::vector<Span>& secrets) {
  if (InSpans(secrets, read.bad_escape_at)) {
    // The text quoted bytes of the secret.
    detail::Wipe(read.err.data(), read.err.size());
    read.err = BadEscapeText(std::string("%").append(kMask));
  }
}

}  // namespace apisign::detail
