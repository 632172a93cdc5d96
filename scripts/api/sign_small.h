// apisign::Sign's two routes: the small-text route, which signs a short query
// of distinct names in storage of its own on the stack, and the general route,
// which takes any text and is the plain reference the small route is held to.
#ifndef APISIGN_SIGN_SMALL_H_
#define APISIGN_SIGN_SMALL_H_

#include <cstddef>
#include <string_view>

#include "apisign/sign.h"

namespace apisign::detail {

// The most bytes of text and the most fields the small route takes.
inline constexpr size_t kSmallTextMax = 1024;
inline constexpr size_t kSmallFieldsMax = 32;

// Signs `source`, a text already trimmed as Sign trims it, and returns true
// with `result` filled exactly as SignGeneral(source) fills it, when the text
// is one the route takes: at most kSmallTextMax bytes and kSmallFieldsMax
// fields, every name and value reads cleanly, no name comes twice, and the
// field checks pass. For any other text returns false with `result` as it
// was, and the general route gives the outcome (every failure text among
// it). Every buffer of its own that held the secret is wiped before it
// returns; `result` holds no secret. Its storage, about 7 KiB of stack, is
// sized for the largest text it takes. May throw std::bad_alloc, nothing
// else.
bool SignSmall(std::string_view source, SignResult& result);

// The general route: Sign on any text, through ReadQuery, the field checks,
// GenSignForURL and WriteQuery (sign_text.cc).
SignResult SignGeneral(std::string_view text);

}  // namespace apisign::detail

#endif  // APISIGN_SIGN_SMALL_H_
