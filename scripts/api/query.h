// The query form: fields read from and written to URL query strings, that is
// segments joined by "&", each a name and a value joined by "=", with "%XX"
// escapes and "+" for a blank. Names and values are byte strings of any bytes.
#ifndef API_QUERY_H_
#define API_QUERY_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace api {

// Hash that lets the field map be searched with a std::string_view.
struct BytesHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Field name -> its values in the order they arrived. The names keep no
// order of their own; everything that prints them sorts them first.
struct QueryValues {
  std::unordered_map<std::string, std::vector<std::string>, BytesHash,
                     std::equal_to<>>
      fields;
};

// Outcome of ReadQuery: the fields, and a failure text that is empty when
// the whole text read cleanly.
struct ReadResult {
  QueryValues values;
  std::string err;
};

inline constexpr std::string_view kSemicolonFailure =
    "invalid semicolon separator in query";

// Reads a query string. Never stops early: every clean segment is kept, and
// the failure is the semicolon one if any segment holds ";", otherwise the
// first bad escape in text order.
ReadResult ReadQuery(std::string_view text);

// The first value of `name`, or "" when it is absent or has no values. The
// view stays valid until the field is changed.
std::string_view FirstValue(const QueryValues& q, std::string_view name);

// Makes `value` the one and only value of `name`.
void SetField(QueryValues& q, std::string_view name, std::string value);

// Removes `name` and all its values; an absent name is not an error.
void DeleteField(QueryValues& q, std::string_view name);

// Every name once, in no fixed order. The views point into `q`.
std::vector<std::string_view> FieldNames(const QueryValues& q);

// Writes every value of every name as "name=value" pairs joined by "&",
// names in ascending unsigned byte order, values in list order, each byte
// escaped unless it is an RFC 3986 unreserved character (a blank becomes "+").
std::string WriteQuery(const QueryValues& q);

// Decodes one name or value ("%XX" escapes, "+" as a blank) into `out`.
// On a bad escape returns false, leaves `out` unspecified and sets `*bad` to
// the offending "%" with at most two bytes after it.
bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad);

// The failure text for a bad escape: invalid URL escape "<quoted sequence>".
std::string BadEscapeText(std::string_view bad_sequence);

}  // namespace api

#endif  // API_QUERY_H_
