#include "run_checks.h"

#include <string>

#include "platform.h"
#include "query_internal.h"

namespace api::detail {

std::string_view FieldsFailure(const QueryValues& fields) {
  return FieldsFailureOf(
      [&fields](std::string_view name) { return FirstValue(fields, name); });
}

void MaskBadEscape(ReadResult& read, const std::vector<Span>& secrets) {
  if (InSpans(secrets, read.bad_escape_at)) {
    // The text quoted bytes of the secret.
    platform::Wipe(read.err.data(), read.err.size());
    read.err = BadEscapeText(std::string("%").append(kMask));
  }
}

}  // namespace api::detail
