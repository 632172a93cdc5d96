// The query form: fields read from and written to URL query strings, that is
// segments joined by "&", each a name and a value joined by "=", with "%XX"
// escapes and "+" for a blank. Names and values are byte strings of any bytes.
//
// No call throws anything but std::bad_alloc, and none changes anything
// process-wide; distinct objects may be used from distinct threads at once.
#ifndef APISIGN_QUERY_H_
#define APISIGN_QUERY_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "export.h"
#include "query_values.h"

namespace apisign {

// Each failure a signing run can end with, for a program to branch on.
// Describe(failure) says it in one line for a program's user; the `err`
// beside it in a result is the tool's own console line for it.
enum class Failure : unsigned char {
  kNone = 0,
  kBadEscape,      // a "%" not followed by two hexadecimal digits
  kSemicolon,      // a ";" in a name or value
  kMissingSecret,  // no `secret` with a value that is not empty
  kMissingT,       // no `t` with a value that is not empty
  kTokenGiven,     // a `token` with a value that is not empty
};

// Outcome of ReadQuery: the fields, and a failure text that is empty when
// the whole text read cleanly; `failure` is kNone, kSemicolon or
// kBadEscape, as the text says. `err` is the text the tool prints inside
// its failure line (it quotes the bad escape); Describe(failure) is the
// library user's.
struct ReadResult {
  QueryValues values;
  std::string err;
  Failure failure = Failure::kNone;
  // Where the reported bad escape's "%" stands in the text read; npos when
  // the failure is not a bad escape (or there is none).
  size_t bad_escape_at = std::string_view::npos;
};

// A one-line text for a program's user on `failure`, without the input's
// bytes ("the query has no field `t` with a value"); for kNone, "no failure".
APISIGN_EXPORT std::string_view Describe(Failure failure);

inline constexpr std::string_view kSemicolonFailure =
    "invalid semicolon separator in query";

// Reads a query string. Never stops early: every clean segment is kept, and
// the failure is the semicolon one if any segment holds ";", otherwise the
// first bad escape in text order.
APISIGN_EXPORT ReadResult ReadQuery(std::string_view text);

// The first value of `name`, or "" when it is absent (HasField tells an
// absent name from an empty value). The view points into `q` and stays valid
// until the fields next change: SetField or DeleteField on `q`, of any name
// (a change may move or overwrite every value), GenSignForURL on it, or
// assigning to or destroying it. Reads of `q`, copies made of it and moves
// of it keep the view valid (after a move it points into the object moved
// to).
APISIGN_EXPORT std::string_view FirstValue(const QueryValues& q,
                                           std::string_view name);

// Whether `name` has a value, an empty one included.
APISIGN_EXPORT bool HasField(const QueryValues& q, std::string_view name);

// Every value of `name` in the order they came; empty when it is absent.
// The views stay valid as FirstValue's do.
APISIGN_EXPORT std::vector<std::string_view> Values(const QueryValues& q,
                                                    std::string_view name);

// Makes `value` the one and only value of `name`.
APISIGN_EXPORT void SetField(QueryValues& q, std::string_view name,
                             std::string_view value);

// Removes `name` and all its values; an absent name is not an error.
APISIGN_EXPORT void DeleteField(QueryValues& q, std::string_view name);

// Every name once, in ascending unsigned byte order. The views point into
// `q` and stay valid as FirstValue's do: until the fields next change.
APISIGN_EXPORT std::vector<std::string_view> FieldNames(const QueryValues& q);

// Writes every value of every name as "name=value" pairs joined by "&",
// names in ascending unsigned byte order, values in list order, each byte
// escaped unless it is an RFC 3986 unreserved character (a blank becomes "+").
APISIGN_EXPORT std::string WriteQuery(const QueryValues& q);

}  // namespace apisign

#endif  // APISIGN_QUERY_H_
