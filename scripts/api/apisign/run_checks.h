// The checks a run makes between reading the fields and signing them, and
// the failure texts they give: shared by the tool's run and apisign::Sign, so
// that both say the same.
#ifndef APISIGN_DETAIL_RUN_CHECKS_H_
#define APISIGN_DETAIL_RUN_CHECKS_H_

#include <string_view>
#include <vector>

#include "apisign/query.h"
#include "source.h"

namespace apisign::detail {

// The fields a run signs with and sets.
inline constexpr std::string_view kSecretField = "secret";
inline constexpr std::string_view kTokenField = "token";

// The reading failure's line is this, the failure text and "]".
inline constexpr std::string_view kReadFailure =
    "parse src query string failed. [";

// The failure of the field checks, in their order (a `secret`, a `t`, no
// `token` with a value), or kNone when they pass; `first(name)` is the
// first value of `name`, "" when it is absent.
template <typename FirstValueOf>
Failure FieldsFailureOf(const FirstValueOf& first) {
  if (first(kSecretField).empty()) return Failure::kMissingSecret;
  if (first(std::string_view("t")).empty()) return Failure::kMissingT;
  if (!first(kTokenField).empty()) return Failure::kTokenGiven;
  return Failure::kNone;
}

// The line a run prints for a failure of the field checks, without its
// last blank and line feed; "" for any other value.
std::string_view FieldsFailureText(Failure failure);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_RUN_CHECKS_H_
