/*
 * Maps a failed field check to fixed text, which Sign copies into its result's error.
 */
#include "run_checks.h"

#include <string>

namespace apisign::detail {

std::string_view FieldsFailureText(Failure failure) {
  switch (failure) {
    case Failure::kMissingSecret:
      return "missing field [secret]";
    case Failure::kMissingT:
      return "missing field [t]";
    case Failure::kTokenGiven:
      return "the src string cannot contain field [token]";
    // Reading failures get no text here: Sign builds theirs from kReadFailure and the reader's
    // error.
    default:
      return {};
  }
}

}  // namespace apisign::detail
