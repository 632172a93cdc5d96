// The checks a run makes between reading the fields and signing them, and
// the failure texts they give: shared by the tool's run and api::Sign, so
// that both say the same.
#ifndef API_RUN_CHECKS_H_
#define API_RUN_CHECKS_H_

#include <string_view>
#include <vector>

#include "query.h"
#include "source.h"

namespace api::detail {

// The fields a run signs with and sets.
inline constexpr std::string_view kSecretField = "secret";
inline constexpr std::string_view kTokenField = "token";

// The reading failure's line is this, the failure text and "]".
inline constexpr std::string_view kReadFailure =
    "parse src query string failed. [";

// The failure of the field checks, in their order (a `secret`, a `t`, no
// `token` with a value), or "" when they pass; `first(name)` is the first
// value of `name`, "" when it is absent.
template <typename FirstValueOf>
std::string_view FieldsFailureOf(const FirstValueOf& first) {
  if (first(kSecretField).empty()) {
    return "missing field [secret]";
  }
  if (first(std::string_view("t")).empty()) return "missing field [t]";
  if (!first(kTokenField).empty()) {
    return "the src string cannot contain field [token]";
  }
  return {};
}

// The same checks on read fields.
std::string_view FieldsFailure(const QueryValues& fields);

// When `read` failed on a bad escape that lies inside one of `secrets` (the
// value spans the echo masks), quotes the mask in its failure text in place
// of the secret's bytes.
void MaskBadEscape(ReadResult& read, const std::vector<Span>& secrets);

}  // namespace api::detail

#endif  // API_RUN_CHECKS_H_
