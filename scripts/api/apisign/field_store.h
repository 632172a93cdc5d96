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
// their names and values side by side, in record order. The records read
// are sorted by name once, after reading (a name's values then stand
// together, in the order read), into the front of `order_`. A name set
// later that is not there goes at its end, the tail, in the order set; a
// short tail is searched name by name, a longer one through a small hash
// of its names. The tail joins the sorted front once it outgrows it, and a
// walk in name order sorts a copy of it. A removed or replaced record stays
// where it is, marked dead, until the order is made afresh.
class FieldStore {
 public:
  // A record's number: those read first, in text order, then those set
  // later, in the order set.
  using FieldId = uint32_t;
  static constexpr FieldId kNoField = UINT32_MAX;

  struct Record {
    uint64_t name_at;
    uint64_t value_at;  // and kDead once removed or replaced
  };

  FieldStore() = default;
  // A copy is a whole new container (QueryValues copies that way). Nothing
  // is assigned over a container.
  FieldStore(const FieldStore&) = default;
  FieldStore& operator=(const FieldStore&) = delete;

  // Takes the text read and a record for each segment decoded in it, in
  // text order, side by side from text[base] to text[end] (each value ends
  // where the next record starts), and sorts them by name. Once, on an
  // empty container.
  void Adopt(SecretBytes&& text, std::vector<Record>&& records, size_t base,
             size_t end);

  // How many names there are.
  size_t size() const { return names_; }
  bool empty() const { return names_ == 0; }

  // The live record of `name` holding its first value, or kNoField.
  FieldId Find(std::string_view name) const;
  std::string_view Name(FieldId f) const {
    const Record& r = records_[f];
    return {Bytes(f) + r.name_at, static_cast<size_t>(ValueAt(r) - r.name_at)};
  }
  std::string_view Value(FieldId f) const {
    const uint64_t at = ValueAt(records_[f]);
    return {Bytes(f) + at, static_cast<size_t>(End(f) - at)};
  }

  // Makes `value` the one value of `name`.
  void Set(std::string_view name, std::string_view value);
  // Removes `name` and its values; an absent name is nothing to remove.
  void Remove(std::string_view name);
  // Has room for `bytes` more of names and values set later, and `fields`
  // more records, so that the sets to come do not grow either.
  void Reserve(size_t bytes, size_t fields);

  // Whether every name has exactly one value.
  bool OneValueEach() const { return repeats_ == 0; }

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
    ForEachInOrder([&](FieldId f) { fn(f, Value(f)); });
  }
  // Calls fn(name, value) for every live record, in no order, and returns
  // the text read, whose bytes count every record read: live(name, value)
  // for the live ones set later, dead(name, value) for the dead ones read.
  // Sums over every value are then one pass over the text.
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

  static uint64_t ValueAt(const Record& r) { return r.value_at & ~kDead; }
  bool Live(FieldId f) const { return (records_[f].value_at & kDead) == 0; }
  bool Read(FieldId f) const { return f < read_count_; }
  // The buffer of `f`'s bytes, and where its value ends there.
  const char* Bytes(FieldId f) const {
    return Read(f) ? text_.data() : set_.data();
  }
  uint64_t End(FieldId f) const {
    if (f + 1 < records_.size() && f + 1 != read_count_) {
      return records_[f + 1].name_at;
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
  // left out.
  void Rebuild();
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
  std::vector<Record> records_;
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
};

template <bool kFirstOnly, typename Fn>
void FieldStore::Walk(Fn fn) const {
  // Walking in name order jumps about memory: each record, and then its
  // bytes, are asked for a few places ahead.
  constexpr size_t kAhead = 16;
  size_t i = 0;
  auto walk_to = [&](size_t end) {
    for (; i < end; ++i) {
      if (i + 2 * kAhead < end) Prefetch(&records_[order_[i + 2 * kAhead]]);
      if (i + kAhead < end) {
        const FieldId ahead = order_[i + kAhead];
        Prefetch(Bytes(ahead) + records_[ahead].name_at);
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
  if (records_.size() != read_count_ || live_records_ != read_count_) {
    for (FieldId f = 0; f < records_.size(); ++f) {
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
