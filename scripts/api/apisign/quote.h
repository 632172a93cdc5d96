// Double-quoted literals for texts shown inside messages: printable
// characters stand as they are, everything else becomes a backslash escape,
// so any byte string can be shown on one line and read back exactly.
#ifndef APISIGN_DETAIL_QUOTE_H_
#define APISIGN_DETAIL_QUOTE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace apisign::detail {

// Length of the well-formed UTF-8 character that `s` starts with, its code
// point in *cp; 0 when `s` does not start with one (stray continuation byte,
// C0/C1/F5-FF, truncated sequence, overlong form, surrogate, past U+10FFFF).
// `s` must not be empty.
std::size_t DecodeUtf8(std::string_view s, char32_t* cp);

// True for code points in the Unicode general categories L, M, N, P and S,
// and for the ASCII space.
bool IsPrintable(char32_t c);

// `s` between double quotes: '"' and '\' get a backslash; printable
// characters stay; \a \b \f \n \r \t \v for those controls; other controls
// and bytes that are not valid UTF-8 as \xhh; other non-printable
// characters as \uhhhh or \Uhhhhhhhh (lowercase hexadecimal).
std::string QuoteText(std::string_view s);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_QUOTE_H_
