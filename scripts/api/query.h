// The query form: fields read from and written to URL query strings, that is
// segments joined by "&", each a name and a value joined by "=", with "%XX"
// escapes and "+" for a blank. Names and values are byte strings of any bytes.
#ifndef API_QUERY_H_
#define API_QUERY_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

// Field name -> its values in the order they arrived: the part of
// std::unordered_map's interface that the tool and its tests use, over a
// flat layout. The fields sit in one array, in the order their names first
// arrived (erasing one moves the last into its place), and an index of
// 8-byte slots, probed in a line from a place picked by the name's hash,
// finds them by name. A lookup touches one slot and one field, and a walk
// over all fields runs through memory in order; with a million fields that
// reads them several times faster than std::unordered_map, whose lookups
// follow a chain of pointers, and in less memory.
//
// Unlike std::unordered_map's, the names are not const: changing one
// through an iterator breaks the index, so don't. Inserting a field may
// move all the others, so it invalidates iterators, references and views
// into the map.
class FieldMap {
 public:
  using key_type = std::string;
  using mapped_type = std::vector<std::string>;
  using value_type = std::pair<std::string, std::vector<std::string>>;
  using size_type = size_t;
  using iterator = std::vector<value_type>::iterator;
  using const_iterator = std::vector<value_type>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

  // The hash the index files `name` under. Hashing once and passing the
  // hash to Prefetch and try_emplace saves doing it twice.
  static uint32_t Hash(std::string_view name);

  // Starts bringing the index's place for a name of hash `hash` into the
  // cache, so that a lookup of it soon after need not wait for memory. Pays
  // off when names are asked for several steps before they are looked up:
  // the waits for memory then overlap.
  void Prefetch(uint32_t hash) const;

  // Makes room for `count` fields in all without moving anything again.
  void reserve(size_t count);

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;

  // Adds `name` with no values unless it is there already; `name` is moved
  // from only when it is added. `hash` must be Hash(name).
  std::pair<iterator, bool> try_emplace(std::string&& name, uint32_t hash);
  std::pair<iterator, bool> try_emplace(std::string&& name) {
    const uint32_t hash = Hash(name);
    return try_emplace(std::move(name), hash);
  }

  // Adds `name` with `values` unless it is there already.
  std::pair<iterator, bool> emplace(std::string_view name,
                                    std::vector<std::string> values);

  // The values of `name`, added with none if it is not there.
  std::vector<std::string>& operator[](std::string_view name);

  // The values of `name`, which must be there (the tool has no exceptions:
  // a missing name aborts).
  std::vector<std::string>& at(std::string_view name);
  const std::vector<std::string>& at(std::string_view name) const;

  // Removes `name` and its values; returns how many fields went (0 or 1).
  size_t erase(std::string_view name);

  // The same names, each with the same values in the same order.
  friend bool operator==(const FieldMap& a, const FieldMap& b);

 private:
  // A place in the index: the name's 32-bit hash and 1 + the field's
  // position in entries_, or 0 for a free place.
  struct Slot {
    uint32_t hash = 0;
    uint32_t index = 0;
  };

  // The place of `name` (hash `hash`) in slots_, or of the free place where
  // it would go. slots_ must not be empty.
  size_t Probe(std::string_view name, uint32_t hash) const;
  // The same, growing the index first if `name` is not there and there is
  // no room for one more field.
  size_t PlaceFor(std::string_view name, uint32_t hash);
  size_t Home(uint32_t hash) const;
  // Where the field of a taken place sits in entries_.
  static std::ptrdiff_t Position(Slot s);
  void Rebuild(size_t slot_count);
  iterator Add(std::string&& name, uint32_t hash, size_t at);

  std::vector<value_type> entries_;
  std::vector<Slot> slots_;
};

// The fields of a query. The names keep no order of their own; everything
// that prints them sorts them first.
struct QueryValues {
  FieldMap fields;
};

// Outcome of ReadQuery: the fields, and a failure text that is empty when
// the whole text read cleanly.
struct ReadResult {
  QueryValues values;
  std::string err;
  // Where the reported bad escape's "%" stands in the text read; npos when
  // the failure is not a bad escape (or there is none).
  size_t bad_escape_at = std::string_view::npos;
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

// Every name with its first value ("" when it has none) as "name=value"
// pairs joined by "&", names in ascending unsigned byte order, nothing
// escaped: the text a signature is made over. When `marked` is one of the
// names, *marked_pos and *marked_len (if not null) tell where its value
// stands in the text.
std::string JoinFirstValues(const QueryValues& q, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len);

// Decodes one name or value ("%XX" escapes, "+" as a blank) into `out`.
// On a bad escape returns false, leaves `out` unspecified and sets `*bad` to
// the offending "%" with at most two bytes after it.
bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad);

// The failure text for a bad escape: invalid URL escape "<quoted sequence>".
std::string BadEscapeText(std::string_view bad_sequence);

}  // namespace api

#endif  // API_QUERY_H_
