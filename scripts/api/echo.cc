/*
 * Builds the masked text in one pass over the spans, and lets the shared field checks look fields
 * up by name.
 */
#include "echo.h"

#include "apisign/run_checks.h"

namespace api {

using apisign::detail::kMask;
using apisign::detail::Span;

std::string MaskSpans(std::string_view text, const std::vector<Span>& spans) {
  size_t size = text.size();
  // The exact final size, for a single allocation: 20 bytes with one 3-byte span give 23.
  for (const Span& s : spans) size = size - s.len + kMask.size();
  std::string out;
  out.reserve(size);
  size_t pos = 0;
  for (const Span& s : spans) {
    out.append(text.substr(pos, s.pos - pos));
    out.append(kMask);
    pos = s.pos + s.len;
  }
  out.append(text.substr(pos));
  return out;
}

apisign::Failure FieldsFailure(const apisign::QueryValues& fields) {
  return apisign::detail::FieldsFailureOf([&fields](std::string_view name) {
    return apisign::FirstValue(fields, name);
  });
}

}  // namespace api
