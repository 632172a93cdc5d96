// The field container behind QueryValues: the fields read are records over
// the one buffer they were decoded in, values set later sit in a side store,
// and a list of the records in name order finds a name by binary search.
#ifndef APISIGN_DETAIL_FIELD_STORE_H_
#define APISIGN_DETAIL_FIELD_STORE_H_

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "apisign/query_values.h"
#include "secret.h"

namespace apisign::detail {

// The fields of a query: names, each with its values in the order they came.
//
// Every value is a record: where its name starts and where its value starts,
// in the text read or, for a value set later, in the side store; the value
// ends where the next record of the same buffer starts, as both buffers hold
// their names and values side by side, in record order. A record is one
// 64-bit word, two 31-bit positions and the dead bit, while every position
// is below kNarrowEnd (2 GiB), else two words (wide): a text read that long
// is read into wide records, and a side store that grows that long widens
// them all, once.
//
// The records read are sorted by name once, after reading (a name's values
// then stand together, in the order read), into the front of `order_`. A
// name set later that is not there goes at its end, the tail, in the order
// set; a short tail is searched name by name, a longer one through a small
// hash of its names. The tail joins the sorted front once it outgrows it,
// and a walk in name order sorts a copy of it.
//
// A removed or replaced record is marked dead and its value's bytes are
// overwritten at once, its name's too unless the sorted front still lists
// it: the binary search there compares it, so its name is overwritten when
// the order is made afresh (once the dead are half of it). The dead records
// set later and their bytes are dropped when they outweigh what is alive,
// which the sets and removals that made them pay for: the side store is
// made afresh of the live values alone, and those records renumbered.
class FieldStore {
 public:
  // A record's number: those read first, in text order, then those set
  // later.
  using FieldId = uint32_t;
  static constexpr FieldId kNoField = UINT32_MAX;
  // Positions below this fit a record of one word.
  static constexpr uint64_t kNarrowEnd = uint64_t{1} << 31;

  // The records of a text read, as the reader makes them for Adopt: a
  // segment's name and value positions each, in text order.
  struct ReadRecords {
    std::vector<uint64_t> words;
    bool wide = false;
    void Reserve(size_t count) { words.reserve(wide ? 2 * count : count); }
    void Add(uint64_t name_at, uint64_t value_at) {
      if (wide) {
        words.push_back(name_at);
        words.push_back(value_at);
      } else {
        words.push_back(value_at << 32 | name_at);
      }
    }
  };

  FieldStore() = default;
  // For tests, on an empty container: records are wide from position
  // `narrow_end` on (at most kNarrowEnd), so that small texts take both.
  void SetNarrowEnd(uint64_t narrow_end) {
    assert(words_.empty() && set_.empty());
    assert(narrow_end > 0 && narrow_end <= kNarrowEnd);
    narrow_end_ = narrow_end;
  }
  // A copy is a whole new container (QueryValues copies that way). Nothing
  // is assigned over a container.
  FieldStore(const FieldStore&) = default;
  FieldStore& operator=(const FieldStore&) = delete;

  // Empty records for a text read whose positions run up to `end`.
  ReadRecords RecordsFor(uint64_t end) const {
    ReadRecords r;
    r.wide = end >= narrow_end_;
    return r;
  }
  // Takes the text read and a record for each segment decoded in it, in
  // text order, side by side from text[base] to text[end] (each value ends
  // where the next record starts), and sorts them by name. Once, on an
  // empty container, with records from RecordsFor(end).
  void Adopt(SecretBytes&& text, ReadRecords&& records, size_t base,
             size_t end);

  // How many names there are.
  size_t size() const { return names_; }
  bool empty() const { return names_ == 0; }

  // The live record of `name` holding its first value, or kNoField.
  FieldId Find(std::string_view name) const;
  std::string_view Name(FieldId f) const {
    const auto [name_at, value_at] = Positions(f);
    return {Bytes(f) + name_at, static_cast<size_t>(value_at - name_at)};
  }
  std::string_view Value(FieldId f) const {
    const uint64_t at = Positions(f).second;
    return {Bytes(f) + at, static_cast<size_t>(End(f) - at)};
  }
  // Name(f) and Value(f), the record read once.
  std::pair<std::string_view, std::string_view> Field(FieldId f) const {
    const auto [name_at, value_at] = Positions(f);
    const char* const bytes = Bytes(f);
    return {{bytes + name_at, static_cast<size_t>(value_at - name_at)},
            {bytes + value_at, static_cast<size_t>(End(f) - value_at)}};
  }

  // Makes `value` the one value of `name`; either may lie in the fields.
  void Set(std::string_view name, std::string_view value);
  // Removes `name` and its values; an absent name is nothing to remove.
  void Remove(std::string_view name);
  // Has room for `bytes` more of names and values set later, and `fields`
  // more records, so that the sets to come do not grow either.
  void Reserve(size_t bytes, size_t fields);

  // Whether every name has exactly one value.
  bool OneValueEach() const { return repeats_ == 0; }
  // Whether the records are two words each.
  bool Wide() const { return wide_ != 0; }
  // The bytes the container's buffers hold, used or not.
  size_t BytesHeld() const {
    return text_.capacity() + set_.capacity() +
           sizeof(uint64_t) * words_.capacity() +
           sizeof(FieldId) * (order_.capacity() + tail_slots_.capacity());
  }

  // Calls fn(f) for every live record in name order: a name's values
  // together, in the order they came.
  template <typename Fn>
  void ForEachInOrder(Fn fn) const {
    Walk<false>(fn);
  }
  // Calls fn(f) for the live record of every name's first value, in name
  // order; a name's other values are skipped, not visited.
  template <typename Fn>
  void ForEachName(Fn fn) const {
    Walk<true>(fn);
  }
  // Calls fn(f) for each live record of `name`: its values in the order
  // they came.
  template <typename Fn>
  void ForEachValueOf(std::string_view name, Fn fn) const {
    const size_t at = Place(name);
    if (at < sorted_ && Name(order_[at]) == name) {
      // A name's live records lead its run in the sorted front.
      for (size_t i = at;
           i < sorted_ && Live(order_[i]) && Name(order_[i]) == name; ++i) {
        fn(order_[i]);
      }
      return;
    }
    if (const FieldId f = FindInTail(name); f != kNoField) fn(f);
  }
  // Calls fn(f, value) the same way.
  template <typename Fn>
  void ForEachValue(Fn fn) const {
    ForEachInOrder([&](FieldId f) { fn(f, Field(f).second); });
  }
  // Calls fn(name, value) for every live record, in no order, and returns
  // the text read, whose bytes count every record read: live(name, value)
  // for the live ones set later, dead(name, value) for the dead ones read
  // (whose bytes may be overwritten, but span what they spanned). Sums over
  // every value are then one pass over the text.
  template <typename OnSet, typename OnDropped>
  std::string_view Corrections(OnSet live, OnDropped dead) const;
  // How many values the live names have.
  size_t Values() const { return live_records_; }

 private:
  static constexpr uint64_t kDead = uint64_t{1} << 63;
  // A slot of tail_slots_ that holds no name, or whose name was removed.
  static constexpr FieldId kEmptySlot = kNoField;
  static constexpr FieldId kGoneSlot = kNoField - 1;
  // A tail this long or shorter has no hash.
  static constexpr size_t kShortTail = 16;
  // What a record weighs against bytes, in deciding when the dead outweigh
  // the live (its words, its place in the order); and the least dead weight
  // worth a compaction.
  static constexpr uint64_t kRecordWeight = 16;
  static constexpr uint64_t kLeastCompacted = 4096;

  size_t RecordCount() const { return words_.size() >> wide_; }
  // The word of `f` that holds the dead bit, its top one.
  size_t DeadWord(FieldId f) const { return (size_t{f} << wide_) + wide_; }
  // Where f's name and its value start. Without a branch: a narrow record
  // is one word, its value's place in the high half.
  std::pair<uint64_t, uint64_t> Positions(FieldId f) const {
    const size_t at = size_t{f} << wide_;
    const unsigned high = (wide_ ^ 1) * 32;  // where the value's place is
    return {words_[at] & (~uint64_t{0} >> high),
            (words_[at + wide_] >> high) & (~kDead >> high)};
  }
  void AddRecord(uint64_t name_at, uint64_t value_at) {
    if (wide_) {
      words_.push_back(name_at);
      words_.push_back(value_at);
    } else {
      words_.push_back(value_at << 32 | name_at);
    }
  }
  bool Live(FieldId f) const { return (words_[DeadWord(f)] & kDead) == 0; }
  bool Read(FieldId f) const { return f < read_count_; }
  // The buffer of `f`'s bytes, and where its value ends there.
  const char* Bytes(FieldId f) const {
    return Read(f) ? text_.data() : set_.data();
  }
  char* Bytes(FieldId f) { return Read(f) ? text_.data() : set_.data(); }
  uint64_t End(FieldId f) const {
    if (f + 1 < RecordCount() && f + 1 != read_count_) {
      return Positions(f + 1).first;
    }
    return Read(f) ? read_end_ : set_.size();
  }
  // Where `name` stands or would stand in the sorted front of the order,
  // from `from` on.
  size_t Place(std::string_view name, size_t from = 0) const;
  // The live record of `name` in the tail, or kNoField.
  FieldId FindInTail(std::string_view name) const;
  // The slot of tail_slots_ (not empty) that holds `name`'s live record, or
  // the empty one where it would go.
  size_t Slot(std::string_view name) const;
  // Marks `f` dead and overwrites its value's bytes, and its name's when
  // `with_name`; counts it among the dead.
  void Drop(FieldId f, bool with_name);
  // Overwrites the bytes of f's name.
  void WipeName(FieldId f);
  // Marks dead the live record `f` of the tail.
  void KillInTail(FieldId f);
  // Makes tail_slots_ afresh for the live names of the tail (whose dead
  // records it drops), or none while the tail is short.
  void Rehash();
  // Copies the live records of the tail into `few` (kShortTail of them) or,
  // when more, `many`, sorted by name; returns where they are and how many.
  std::pair<const FieldId*, size_t> SortedTail(
      FieldId* few, std::vector<FieldId>& many) const;
  // Appends `name` and `value` to the side store; either may lie in it.
  void AppendSet(std::string_view name, std::string_view value);
  // ForEachInOrder, or ForEachName when `kFirstOnly`.
  template <bool kFirstOnly, typename Fn>
  void Walk(Fn fn) const;
  // The end of the run of records of the name at order_[at] (in the sorted
  // front), found by doubling steps and then halving them.
  size_t RunEnd(size_t at) const;
  // Marks dead the live records of the name at order_[at] (in the sorted
  // front) from there on.
  void Kill(size_t at);
  // Makes order_ afresh, all of it sorted: the tail merged in, the dead
  // left out (and their names overwritten).
  void Rebuild();
  // Compacts once the dead set later outweigh what is alive.
  void CompactIfOutweighed();
  // Makes the side store afresh of the live values set later, in name
  // order, and renumbers their records; drops every dead one.
  void Compact();
  // Makes every record two words.
  void Widen();
  // Asks for the cache line at `p` ahead of need.
  static void Prefetch(const void* p) {
#if defined(__GNUC__)
    __builtin_prefetch(p, 0);
#else
    (void)p;
#endif
  }

  SecretBytes text_;  // the text read, names and values decoded
  SecretBytes set_;   // the names and values set later, side by side
  // The records, one word each or (wide_ 1) two: the read ones, then
  // those set later.
  std::vector<uint64_t> words_;
  unsigned wide_ = 0;
  uint64_t narrow_end_ = kNarrowEnd;
  // The records: [0, sorted_) by name, then number, then the tail; dead
  // ones too.
  std::vector<FieldId> order_;
  size_t sorted_ = 0;
  // The tail's names hashed, open addressing: a power of two of slots, each
  // a record, kEmptySlot or kGoneSlot. Empty while the tail is short.
  std::vector<FieldId> tail_slots_;
  size_t slots_used_ = 0;  // slots not empty
  FieldId read_count_ = 0;
  size_t read_end_ = 0;
  size_t base_ = 0;
  size_t names_ = 0;         // live names
  size_t live_records_ = 0;  // live records: the values of live names
  size_t repeats_ = 0;       // live records not the first of their name
  size_t dead_ = 0;          // dead records in order_, tail included
  // Dead records set later, and the bytes they span in the side store.
  size_t dead_set_ = 0;
  size_t dead_set_bytes_ = 0;
};

template <bool kFirstOnly, typename Fn>
void FieldStore::Walk(Fn fn) const {
  // Walking in name order jumps about memory: each record (with the next,
  // where its value ends), and then its bytes, are asked for a few places
  // ahead.
  constexpr size_t kAhead = 16;
  size_t i = 0;
  auto walk_to = [&](size_t end) {
    for (; i < end; ++i) {
      if (i + 2 * kAhead < end) {
        const uint64_t* const record =
            &words_[DeadWord(order_[i + 2 * kAhead])];
        Prefetch(record);
        Prefetch(record + 1);
      }
      if (i + kAhead < end) {
        const FieldId ahead = order_[i + kAhead];
        Prefetch(Bytes(ahead) + Positions(ahead).first);
      }
      if constexpr (kFirstOnly) {
        // The first record of a name is live unless all of them are dead.
        if (Live(order_[i])) fn(order_[i]);
        if (repeats_ + dead_ > 0) i = RunEnd(i) - 1;
      } else if (Live(order_[i])) {
        fn(order_[i]);
      }
    }
  };
  FieldId few[kShortTail];
  std::vector<FieldId> many;
  const auto [tail, tail_size] = SortedTail(few, many);
  for (size_t t = 0; t < tail_size; ++t) {
    walk_to(Place(Name(tail[t]), i));
    fn(tail[t]);
  }
  walk_to(sorted_);
}

template <typename OnSet, typename OnDropped>
std::string_view FieldStore::Corrections(OnSet live, OnDropped dead) const {
  // Nothing to correct while the records are those read, all alive.
  const size_t count = RecordCount();
  if (count != read_count_ || live_records_ != read_count_) {
    for (FieldId f = 0; f < count; ++f) {
      if (Read(f) && !Live(f)) dead(Name(f), Value(f));
      if (!Read(f) && Live(f)) live(Name(f), Value(f));
    }
  }
  return {text_.data() + base_, read_end_ - base_};
}

// The store behind `values`; ReadQuery fills it, the operations read and
// change it. Made on first need: an empty QueryValues holds none.
FieldStore& Store(QueryValues& values);
const FieldStore& Store(const QueryValues& values);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_FIELD_STORE_H_
