// Sign's stack: the signing runs in frames below Sign's own, which Sign
// overwrites before it returns, so that no byte of the secret stays in the
// stack below its caller. Verify does the same with its keys.
#ifndef APISIGN_DETAIL_SIGN_TEXT_H_
#define APISIGN_DETAIL_SIGN_TEXT_H_

#include <cstddef>
#include <string_view>

#include "apisign/sign.h"

namespace apisign::detail {

// How much stack below its own frame Sign (and Verify) overwrites before it
// returns: more than SignUnscrubbed or VerifyUnscrubbed takes on any text
// (1.3 KiB measured, 4 KiB when a call into a shared library is bound on
// first use; the sort's tables are on the heap).
inline constexpr size_t kSignScrubDepth = size_t{8} * 1024;

// Zeros the vector registers, then overwrites kSignScrubDepth bytes of stack
// below its caller's frame, where the frames of the caller's work on a
// secret lay. Never inlined, so that its own frame lies below the caller's.
[[gnu::noinline]] void ScrubStackBelow();

// Sign without the overwrite of the stack it used.
SignResult SignUnscrubbed(std::string_view text);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SIGN_TEXT_H_
