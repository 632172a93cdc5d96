// The query form's internal operations: reading in place, sizing, the
// signing string's text and decoding one name or value. For the library and
// the tool; not installed.
#ifndef API_QUERY_INTERNAL_H_
#define API_QUERY_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "query.h"

namespace api::detail {

// ReadQuery for the `count` bytes of `buffer` from `pos` on, decoded in
// place: the fields keep `buffer` and need no copy of their own. The bytes
// of `buffer` outside those are kept too, untouched.
ReadResult ReadQuery(std::string&& buffer, size_t pos, size_t count);

// The size of WriteQuery(q), without writing it.
size_t WrittenSize(const QueryValues& q);

// Every name with its first value as "name=value"
// pairs joined by "&", names in ascending unsigned byte order, nothing
// escaped: the text a signature is made over. When `marked` is one of the
// names, *marked_pos and *marked_len (if not null) tell where its value
// stands in the text.
std::string JoinFirstValues(const QueryValues& q, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len);

// WriteQuery(values), for the tool's run: `signing` is the signing string
// GenSignForURL made of `values` (its secret's value at [secret_pos,
// secret_pos + secret_len)), after which only a field of a new name (the
// token) was set. The names and values are taken from `signing`, in one
// pass, instead of from all over the text read, and the query string is
// written in the text's own buffer. Uses up both; when `signing` does not
// add up to the fields (a name read twice, a token that was signed too),
// writes with WriteQuery. Wipes what it drops.
std::string WriteSignedQuery(QueryValues&& values, std::string&& signing,
                             size_t secret_pos, size_t secret_len);

// Decodes one name or value ("%XX" escapes, "+" as a blank) into `out`.
// On a bad escape returns false, leaves `out` unspecified and sets `*bad` to
// the offending "%" with at most two bytes after it.
bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad);

// The failure text for a bad escape: invalid URL escape "<quoted sequence>".
std::string BadEscapeText(std::string_view bad_sequence);

}  // namespace api::detail

#endif  // API_QUERY_INTERNAL_H_
