// The source query string as the run sees it before reading: the query
// file's bytes trimmed of white space at both ends, and the echo of that text
// with the secret's values masked.
#ifndef APISIGN_DETAIL_SOURCE_H_
#define APISIGN_DETAIL_SOURCE_H_

#include <cstddef>
#include <string_view>
#include <vector>

namespace apisign::detail {

// What stands in an echo in place of a secret value. It has a fixed length,
// so it tells nothing about the secret, not even its size.
inline constexpr std::string_view kMask = "******";

// `bytes` without Unicode White_Space characters (in UTF-8) at either end.
// A byte that is not part of a valid UTF-8 character stops trimming at its
// end. The result is a part of `bytes`.
std::string_view TrimSpace(std::string_view bytes);

struct Span {
  size_t pos = 0;
  size_t len = 0;
  bool operator==(const Span&) const = default;
};

// What the echo of `source` masks, in text order, apart from each other:
// - the value part, as written, of every "&"-separated segment whose name
//   decodes to "secret" and whose value part is not empty (the secrets a
//   reading takes);
// - the value part of every piece between "&", ";", CR and LF whose name
//   (before its first "=") is judged "secret" and whose value part is not
//   empty, where it lies outside the first kind: the secrets a user may
//   have meant, in a file with lines, ";" separators, a byte-order mark, a
//   whole URL pasted in, other capitals or UTF-16. The name is judged
//   decoded, then taking what follows its last "?", then dropping NUL
//   bytes, then trimmed of blanks, tabs, U+FEFF and the UTF-16 byte-order
//   marks' bytes (FF FE, FE FF) at both ends, and compared with "secret"
//   ignoring the case of ASCII letters.
// Walks from each "&" and each "=" to the next, so every byte is looked at
// a bounded number of times.
std::vector<Span> SecretValueSpans(std::string_view source);

// Whether `pos` lies inside one of `spans`.
bool InSpans(const std::vector<Span>& spans, size_t pos);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SOURCE_H_
