// The field container behind the query form: every name and value read is a
// stretch of one buffer (the text read, decoded in its own bytes), values set
// later sit in a small store of their own, and an index finds fields by name.
#ifndef API_QUERY_VALUES_H_
#define API_QUERY_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace api {

// The fields of a query: names, each with its values in the order they
// arrived. Build one with ReadQuery and change it with SetField and
// DeleteField (query.h); the members here are the container's own interface
// for those operations.
//
// A field is a name and its first value side by side in the buffer (16
// bytes of record); a name that comes more than once turns on a list of
// every segment read, 8 bytes each, in text order, from which the values'
// places follow by adding up lengths. The names keep no order until
// SortNames, which sorts them once; from then on the order is kept up to
// date and lookups search it instead of the index, which is freed.
class QueryValues {
 public:
  // A field's number, in the order fields arrived. A removed or replaced
  // field keeps its number, dead.
  using FieldId = uint32_t;
  static constexpr FieldId kNoField = UINT32_MAX;

  // How many live fields there are.
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  // --- Reading. ReadQuery fills a fresh container.

  // Takes `buffer`, in which the reader then decodes names and values from
  // `base` on.
  void Adopt(std::string&& buffer, size_t base);
  char* BufferData() { return text_.data(); }

  // The hash the index files a name under; Prefetch asks for its place in
  // the index ahead of the lookup.
  static uint32_t Hash(std::string_view name);
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) Prefetch(&slots_[Home(hash)]);
  }

  // Makes room for `count` fields without moving them or growing the
  // index again.
  void ReserveFields(size_t count);

  // Adds a segment read: its name at [at, at + name_len) of the buffer, its
  // value right after the name, `value_len` bytes. `hash` is Hash(name).
  // Segments must come in buffer order, each after the one before. Returns
  // true when this segment was the first of a name seen before: the
  // container keeps a list of segments from then on, and the reader may
  // then ReserveSegments.
  bool AddRead(size_t at, size_t name_len, size_t value_len, uint32_t hash);
  void ReserveSegments(size_t count) { segs_.reserve(count); }

  // --- Looking up.

  // The live field named `name`, or kNoField.
  FieldId Find(std::string_view name) const;
  std::string_view Name(FieldId f) const {
    const Field& field = fields_[f];
    if (field.name_len == kLong) return LongName(f);
    return {Bytes(field), field.name_len};
  }
  std::string_view FirstValue(FieldId f) const {
    const Field& field = fields_[f];
    if ((field.name_len | field.value_len) == kLong) return LongFirstValue(f);
    return {Bytes(field) + field.name_len, field.value_len};
  }
  // Asks for the record of `f` ahead of need, and then (once the record is
  // there) for its bytes.
  void PrefetchRecord(FieldId f) const { Prefetch(&fields_[f]); }
  void PrefetchBytes(FieldId f) const { Prefetch(Bytes(fields_[f])); }
  bool Live(FieldId f) const { return (fields_[f].at & kDead) == 0; }
  // Whether the bytes of `f` are in the text read (not set later).
  bool FromText(FieldId f) const { return (fields_[f].at & kInStore) == 0; }
  // Every number given so far, dead ones included.
  size_t FieldCount() const { return fields_.size(); }

  // --- Changing.

  // Makes `value` the one value of `name`: a new field in the store, which
  // takes the place of the old one (if any) in the name order.
  void Set(std::string_view name, std::string_view value);
  // Removes `name` and its values; an absent name is nothing to remove.
  void Remove(std::string_view name);

  // --- Walking.

  // Whether every live field has exactly one value (no name came twice).
  bool OneValueEach() const { return segs_.empty(); }

  // Every name and value read, side by side in the order read, those of
  // fields since removed or replaced included.
  std::string_view TextRead() const {
    return {text_.data() + base_, read_end_ - base_};
  }

  // Calls fn(f, value) for every value of every live field: those read in
  // text order, then those set later.
  template <typename Fn>
  void ForEachValue(Fn fn) const;

  // --- The name order.

  // The live fields sorted by name (ascending unsigned bytes), made afresh.
  std::vector<FieldId> LiveByName() const;
  // Sorts the live fields by name once, as LiveByName; later calls do
  // nothing. Frees the index: lookups then search the order.
  void SortNames();
  // The live fields in name order, or null before SortNames.
  const std::vector<FieldId>* Order() const {
    return sorted_ ? &order_ : nullptr;
  }

 private:
  // Bits in Field::at above any offset.
  static constexpr uint64_t kDead = uint64_t{1} << 63;
  static constexpr uint64_t kInStore = uint64_t{1} << 62;
  static constexpr uint64_t kOffset = kInStore - 1;
  // A length that does not fit 32 bits is kept in long_lengths_ (fields)
  // or seg_long_lengths_ (segments), and this stands in its place.
  static constexpr uint32_t kLong = UINT32_MAX;

  struct Field {
    uint64_t at;  // where the name starts; its first value follows it
    uint32_t name_len;
    uint32_t value_len;  // of the first value
  };
  struct Seg {
    FieldId field;
    uint32_t value_len;
  };
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = 0;  // 1 + the field's number, 0 for a free place
  };
  struct LongLength {
    uint64_t key;  // 2 * field number, + 1 for the value
    uint64_t length;
  };

  const char* Bytes(const Field& f) const {
    return (f.at & kInStore) != 0 ? store_[f.at & kOffset].data()
                                  : text_.data() + (f.at & kOffset);
  }
  uint64_t Length(FieldId f, uint32_t stored, bool value) const;
  std::string_view LongName(FieldId f) const;
  std::string_view LongFirstValue(FieldId f) const;
  uint32_t Keep(FieldId f, uint64_t length, bool value);
  FieldId Add(uint64_t at, uint64_t name_len, uint64_t value_len);

  // Asks for the cache line at `p` ahead of need (GCC and Clang).
  static void Prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 0);
#else
    (void)p;
#endif
  }
  size_t Home(uint32_t hash) const {
    // The hash scaled to the index's size: any size works, not only powers
    // of two, and every bit of the hash counts.
    return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32);
  }
  size_t Probe(std::string_view name, uint32_t hash) const;
  void GrowIndex();
  void IndexAdd(FieldId f, uint32_t hash);
  void IndexRemove(FieldId f);
  // Where `name` stands or would stand in order_.
  size_t OrderPlace(std::string_view name) const;

  std::string text_;               // the text read, names and values decoded
  std::deque<std::string> store_;  // name and value of each field set later
  std::vector<Field> fields_;
  std::vector<Seg> segs_;  // every segment read, once a name came twice
  std::vector<uint64_t> seg_long_lengths_;  // in text order
  std::vector<LongLength> long_lengths_;
  std::vector<FieldId> stored_;  // fields set later, in the order set
  std::vector<Slot> slots_;      // the index, until the names are sorted
  std::vector<FieldId> order_;   // live fields by name, once sorted
  size_t base_ = 0;              // where decoding began in text_
  size_t read_end_ = 0;          // where the last segment read ends
  size_t live_ = 0;
  size_t indexed_ = 0;
  bool sorted_ = false;
};

template <typename Fn>
void QueryValues::ForEachValue(Fn fn) const {
  if (segs_.empty()) {
    for (FieldId f = 0; f < fields_.size(); ++f) {
      if (Live(f)) fn(f, FirstValue(f));
    }
    return;
  }
  // Each segment's name and value lie side by side after the one before.
  const char* p = text_.data() + base_;
  size_t next_long = 0;
  for (const Seg& s : segs_) {
    const Field& field = fields_[s.field];
    const size_t name_len = field.name_len != kLong
                                ? field.name_len
                                : Length(s.field, field.name_len, false);
    const size_t value_len =
        s.value_len != kLong ? s.value_len : seg_long_lengths_[next_long++];
    p += name_len;
    if ((field.at & (kDead | kInStore)) == 0) {
      fn(s.field, std::string_view(p, value_len));
    }
    p += value_len;
  }
  for (FieldId f : stored_) {
    if (Live(f)) fn(f, FirstValue(f));
  }
}

}  // namespace api

#endif  // API_QUERY_VALUES_H_
