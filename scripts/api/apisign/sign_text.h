// Sign's stack: the signing runs in frames below Sign's own, which Sign
// overwrites before it returns, so that no byte of the secret stays in the
// stack below its caller.
#ifndef APISIGN_DETAIL_SIGN_TEXT_H_
#define APISIGN_DETAIL_SIGN_TEXT_H_

#include <cstddef>
#include <string_view>

#include "apisign/sign.h"

namespace apisign::detail {

// How much stack below its own frame Sign overwrites before it returns: more
// than SignUnscrubbed takes on any text (1.3 KiB measured, 4 KiB when a call
// into a shared library is bound on first use; the sort's tables are on the
// heap).
inline constexpr size_t kSignScrubDepth = size_t{8} * 1024;

// Sign without the overwrite of the stack it used.
SignResult SignUnscrubbed(std::string_view text);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SIGN_TEXT_H_
