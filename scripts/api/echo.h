// The tool's own pieces of a run's lines: the echo of the source with every
// secret's value masked, and the field checks on the fields read.
#ifndef API_ECHO_H_
#define API_ECHO_H_

#include <string>
#include <string_view>
#include <vector>

#include "apisign/query.h"
#include "apisign/source.h"

namespace api {

// `text` with each of `spans` (sorted, not overlapping) replaced by the mask
// ("******").
std::string MaskSpans(std::string_view text,
                      const std::vector<apisign::detail::Span>& spans);

// The failure of the field checks on read fields (a `secret`, a `t`, no
// `token` with a value), or kNone when they pass.
apisign::Failure FieldsFailure(const apisign::QueryValues& fields);

}  // namespace api

#endif  // API_ECHO_H_
