// The query form's internal operations: reading in place, sizing, the
// signing string's text and decoding one name or value. For the library and
// the tool; not installed.
#ifndef APISIGN_QUERY_INTERNAL_H_
#define APISIGN_QUERY_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "apisign/query.h"
#include "apisign/sign.h"

namespace apisign::detail {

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

// SetField(values, "token", sig.token) and then WriteQuery(values), for
// the tool's run: `sig` is what GenSignForURL gave for `values`, unchanged
// since. The names and values are taken from the signing string, in one
// pass, instead of from all over the text read, and the query string is
// written in the text's own buffer. Uses up both; when the signing string
// cannot be used so (a name read twice, a token among the fields signed, a
// query string longer than the text's buffer), writes with WriteQuery once
// the signing string is freed. Wipes what it drops.
std::string WriteSignedQuery(QueryValues&& values, Signature&& sig);

// Decodes one name or value ("%XX" escapes, "+" as a blank) into `out`.
// On a bad escape returns false, leaves `out` unspecified and sets `*bad` to
// the offending "%" with at most two bytes after it.
bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad);

// The failure text for a bad escape: invalid URL escape "<quoted sequence>".
std::string BadEscapeText(std::string_view bad_sequence);

}  // namespace apisign::detail

#endif  // APISIGN_QUERY_INTERNAL_H_
