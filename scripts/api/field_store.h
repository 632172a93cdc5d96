// The field container behind the query form: every name and value read is a
// stretch of one buffer (the text read, decoded in its own bytes), values set
// later sit in a small store of their own, and fields are found by name
// through an index or, once sorted, in name order.
#ifndef APISIGN_FIELD_STORE_H_
#define APISIGN_FIELD_STORE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/query_values.h"

namespace apisign {

namespace order {
struct Repeat;
}  // namespace order

namespace detail {

// The fields of a query, behind QueryValues: names, each with its values in
// the order they arrived. ReadQuery fills it and SetField and DeleteField
// change it (query.h); the members here are the container's own interface
// for those operations.
//
// A field is a name and its first value side by side in the buffer, and
// its record (8 bytes) says where the name starts and how long it is: the
// first value ends where the next field read starts. A name that comes
// more than once turns on a list of every segment read, 5 bytes each (its
// field and its value's length), in text order, from which the values'
// places follow by adding up lengths, and a list of each field's first
// value length. The names keep no order until SortNames, which sorts them
// once; from then on the order is kept up to date and lookups search it
// instead of the index, which is freed. A reader may also leave names
// unlooked-up (AddUnindexed) and have the sort find those that repeat.
class FieldStore {
 public:
  FieldStore() = default;
  // A copy is a whole new container (QueryValues copies that way). Nothing
  // is assigned over a container, which would free its bytes unwiped.
  FieldStore(const FieldStore&) = default;
  FieldStore& operator=(const FieldStore&) = delete;
  // Overwrites the bytes of every name and value, read or set, before they
  // are freed: a query's fields hold its secret.
  ~FieldStore();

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
  // The buffer itself, for a caller that writes over it once the names and
  // values read are no longer needed: their lengths stay known, their bytes
  // do not.
  std::string& ReadBuffer() { return text_; }

  // The hash the index files a name under; Prefetch asks for its place in
  // the index ahead of the lookup.
  static uint32_t Hash(std::string_view name);
  void Prefetch(uint32_t hash) const {
    if (!slots_.empty()) Prefetch(&slots_[Home(hash)]);
  }

  // Makes room for `count` fields without moving them, and (`indexed`) in
  // the index. Beyond that, each time the records or the index outgrow
  // their block, the old block gives its pages back (detail::FreeVector).
  void ReserveFields(size_t count, bool indexed);

  // Segments are read in one of two ways, both in buffer order, each
  // segment after the one before: its name at [at, at + name_len) of the
  // buffer, its value right after the name, `value_len` bytes.
  //
  // Each as a field of its own, its name not looked up: a record and
  // nothing more, for at most as many segments as ReserveFields made room
  // for. SortNames then finds the names that came twice; lookups work only
  // after it.
  void AddUnindexed(size_t at, size_t name_len, size_t value_len);
  // Or through the index; `hash` is Hash(name). Returns true when this
  // segment was the first of a name seen before: the container keeps a
  // list of segments from then on, and the reader may then
  // ReserveSegments.
  bool AddRead(size_t at, size_t name_len, size_t value_len, uint32_t hash);
  void ReserveSegments(size_t count);

  // --- Looking up.

  // The live field named `name`, or kNoField.
  FieldId Find(std::string_view name) const;
  std::string_view Name(FieldId f) const {
    const Field& field = fields_[f];
    const uint32_t n = field.name & kNameLen;
    if ((field.name & kInStore) != 0 || n == kNameLen || !wraps_.empty()) {
      return SlowName(f);
    }
    return {text_.data() + field.at, n};
  }
  std::string_view FirstValue(FieldId f) const {
    const Field& field = fields_[f];
    const uint32_t n = field.name & kNameLen;
    if ((field.name & kInStore) != 0 || n == kNameLen || !wraps_.empty() ||
        !seg_fields_.empty() || f + 1 >= read_count_) {
      return SlowFirstValue(f);
    }
    return {text_.data() + field.at + n, fields_[f + 1].at - field.at - n};
  }
  // Asks for the record of `f` ahead of need, and then (once the record is
  // there) for its bytes.
  void PrefetchRecord(FieldId f) const { Prefetch(&fields_[f]); }
  // (A hint only, for fields read: past 4 GiB of text it may ask for the
  // wrong line. It asks only for the text's place: choosing between the
  // store's and the text's in one expression made GCC 12 leave the
  // prefetch out.)
  void PrefetchBytes(FieldId f) const {
    const Field& field = fields_[f];
    if ((field.name & kInStore) == 0) Prefetch(text_.data() + field.at);
  }
  bool Live(FieldId f) const { return (fields_[f].name & kDead) == 0; }
  // Whether the bytes of `f` are in the text read (not set later).
  bool FromText(FieldId f) const { return (fields_[f].name & kInStore) == 0; }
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
  bool OneValueEach() const { return seg_fields_.empty(); }
  // At least as many values as live fields have, and at least as many
  // bytes as their names and values.
  size_t ValuesHeld() const {
    return seg_fields_.empty() ? fields_.size()
                               : seg_fields_.size() + stored_.size();
  }
  uint64_t BytesHeld() const;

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
  // nothing. Frees the index: lookups then search the order. Fields added
  // unindexed that repeat an earlier name become segments of the first.
  void SortNames();
  // The live fields in name order, or null before SortNames.
  const std::vector<FieldId>* Order() const {
    return sorted_ ? &order_ : nullptr;
  }

 private:
  // Bits in Field::name above the name's length.
  static constexpr uint32_t kDead = uint32_t{1} << 31;
  static constexpr uint32_t kInStore = uint32_t{1} << 30;
  // The length's bits; a name this long or longer keeps its length in
  // long_lengths_, and this stands in its place.
  static constexpr uint32_t kNameLen = kInStore - 1;
  // A first value's length that does not fit 32 bits is kept in
  // long_lengths_, and this stands in its place.
  static constexpr uint32_t kLong = UINT32_MAX;
  // A segment's value length of this or more is kept in seg_long_lengths_,
  // and this stands in its place.
  static constexpr uint8_t kLongSeg = UINT8_MAX;

  struct Field {
    // Where the name starts in text_, modulo 4 GiB (see wraps_), or the
    // field's place in store_.
    uint32_t at;
    uint32_t name;  // its length, kDead and kInStore
  };
  struct Slot {
    uint32_t hash = 0;
    uint32_t id = 0;  // 1 + the field's number, 0 for a free place
  };
  struct KeptLength {
    uint64_t key;  // 2 * field number, + 1 for the first value
    uint64_t length;
  };

  // Where field f read starts in text_, and where the next one does (or
  // the text read ends).
  uint64_t At(FieldId f) const;
  uint64_t NextAt(FieldId f) const;
  const char* Bytes(FieldId f) const;
  uint64_t NameLen(FieldId f) const;
  uint64_t FirstValueLen(FieldId f) const;
  uint64_t LongLength(uint64_t key) const;
  std::string_view SlowName(FieldId f) const;
  std::string_view SlowFirstValue(FieldId f) const;
  // Adds a field read at `at` of text_, or (in_store) set later and kept
  // at store_[at].
  FieldId Add(uint64_t at, uint64_t name_len, bool in_store);
  // Starts the list of first value lengths, once a name comes twice.
  void KeepFirstValueLengths();
  void KeepFirstValueLength(FieldId f, uint64_t length);
  void AddSegment(FieldId f, uint64_t value_len);
  // Starts the list of segments, once a name comes twice: one for every
  // field read so far, of field (*first)[f] (f itself when `first` is
  // null), with room for `room` segments.
  void ListSegmentsRead(const std::vector<FieldId>* first, size_t room);
  // Turns the fields read that repeat an earlier name (`repeats`, which it
  // frees) into segments of the first one; before this every field read was
  // a name of its own.
  void FoldRepeats(std::vector<order::Repeat>& repeats);
  // LiveByName, noting in `repeats` (if not null) the fields whose name an
  // earlier one has: only fields added unindexed can.
  std::vector<FieldId> LiveByName(std::vector<order::Repeat>* repeats) const;
  // Makes room for `capacity` items in `v`, which has less (Grow: twice as
  // many), and notes that a block was outgrown.
  template <typename T>
  void Regrow(std::vector<T>& v, size_t capacity);
  template <typename T>
  void Grow(std::vector<T>& v);

  // The name of field `f` of the container at `owner`, for the sort.
  static std::string_view NameOfField(const void* owner, uint32_t f);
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
  // Every segment read, once a name came twice: its field and its value's
  // length, those of kLongSeg or more in seg_long_lengths_, in text order:
  // 5 bytes a segment, against 8 as pairs of 32-bit numbers.
  std::vector<FieldId> seg_fields_;
  std::vector<uint8_t> seg_lens_;
  std::vector<uint64_t> seg_long_lengths_;
  // Each read field's first value length, once a name came twice.
  std::vector<uint32_t> first_lens_;
  std::vector<KeptLength> long_lengths_;
  // wraps_[k]: the first field read at or past (k + 1) * 4 GiB of text_.
  std::vector<FieldId> wraps_;
  FieldId read_count_ = 0;       // fields read; those set later come after
  std::vector<FieldId> stored_;  // fields set later, in the order set
  std::vector<Slot> slots_;      // the index, until the names are sorted
  std::vector<FieldId> order_;   // live fields by name, once sorted
  size_t base_ = 0;              // where decoding began in text_
  size_t read_end_ = 0;          // where the last segment read ends
  size_t live_ = 0;
  size_t indexed_ = 0;
  bool sorted_ = false;
  bool outgrown_ = false;  // whether a block was outgrown (see SortNames)
};

template <typename Fn>
void FieldStore::ForEachValue(Fn fn) const {
  if (seg_fields_.empty()) {
    for (FieldId f = 0; f < fields_.size(); ++f) {
      if (Live(f)) fn(f, FirstValue(f));
    }
    return;
  }
  // Each segment's name and value lie side by side after the one before.
  const char* p = text_.data() + base_;
  size_t next_long = 0;
  for (size_t i = 0; i < seg_fields_.size(); ++i) {
    const FieldId f = seg_fields_[i];
    const Field& field = fields_[f];
    const uint32_t n = field.name & kNameLen;
    const size_t name_len = n != kNameLen ? n : NameLen(f);
    const size_t value_len = seg_lens_[i] != kLongSeg
                                 ? seg_lens_[i]
                                 : seg_long_lengths_[next_long++];
    p += name_len;
    if ((field.name & (kDead | kInStore)) == 0) {
      fn(f, std::string_view(p, value_len));
    }
    p += value_len;
  }
  for (FieldId f : stored_) {
    if (Live(f)) fn(f, FirstValue(f));
  }
}

// The store behind `values`; ReadQuery fills it, the operations read and
// change it. A moved-from QueryValues gets a new, empty one.
FieldStore& Store(QueryValues& values);
const FieldStore& Store(const QueryValues& values);

}  // namespace detail
}  // namespace apisign

#endif  // APISIGN_FIELD_STORE_H_
