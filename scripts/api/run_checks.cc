/*
 * Runs the shared field checks over read fields by handing FieldsFailureOf a lookup of first
 * values, and words their failures; a failure of another kind gives an empty text.
 */
#include "run_checks.h"

#include <string>

#include "query_internal.h"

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

}  // namespace apisign::detail
