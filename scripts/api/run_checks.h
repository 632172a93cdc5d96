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

// The reading failure's line is this, the failure text and "]".
inline constexpr std::string_view kReadFailure =
    "parse src query string failed. [";

// The failure of the field checks, in their order (a `secret`, a `t`, no
// `token` with a value), or "" when they pass.
std::string_view FieldsFailure(const QueryValues& fields);

// When `read` failed on a bad escape that lies inside one of `secrets` (the
// value spans the echo masks), quotes the mask in its failure text in place
// of the secret's bytes.
void MaskBadEscape(ReadResult& read, const std::vector<Span>& secrets);

}  // namespace api::detail

#endif  // API_RUN_CHECKS_H_
