// The field container: records over the text read and the side store, the
// sort after reading, lookups by binary search, and changes kept in order.
#include "field_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "name_order.h"

namespace apisign::detail {

void FieldStore::Adopt(SecretBytes&& text, ReadRecords&& records, size_t base,
                       size_t end) {
  assert(words_.empty() && set_.empty());
  assert(base <= end && end <= text.size());
  assert(records.wide == (end >= narrow_end_));
  text_ = std::move(text);
  words_ = std::move(records.words);
  wide_ = records.wide ? 1 : 0;
  if (RecordCount() >= kGoneSlot) throw std::bad_alloc();
  read_count_ = static_cast<FieldId>(RecordCount());
  base_ = base;
  read_end_ = end;
  // As much room as the records have, for the names set later (the tail).
  const size_t room = words_.capacity() >> wide_;
  order_.reserve(room);
  order_.resize(read_count_);
  for (FieldId f = 0; f < read_count_; ++f) order_[f] = f;
  repeats_ = detail::SortByName(
      order_,
      [](const void* self, uint32_t f) {
        return static_cast<const FieldStore*>(self)->Name(f);
      },
      this);
  sorted_ = order_.size();
  live_records_ = read_count_;
  names_ = read_count_ - repeats_;
}

size_t FieldStore::Place(std::string_view name, size_t from) const {
  assert(from <= sorted_);
  const auto first = order_.begin();
  return static_cast<size_t>(
      std::lower_bound(
          first + static_cast<std::ptrdiff_t>(from),
          first + static_cast<std::ptrdiff_t>(sorted_), name,
          [this](FieldId f, std::string_view n) { return Name(f) < n; }) -
      first);
}

size_t FieldStore::Slot(std::string_view name) const {
  assert(!tail_slots_.empty());
  const size_t mask = tail_slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>()(name) & mask;;
       i = (i + 1) & mask) {
    const FieldId f = tail_slots_[i];
    if (f == kEmptySlot || (f != kGoneSlot && Name(f) == name)) return i;
  }
}

FieldStore::FieldId FieldStore::FindInTail(std::string_view name) const {
  if (tail_slots_.empty()) {
    for (size_t i = sorted_; i < order_.size(); ++i) {
      if (Live(order_[i]) && Name(order_[i]) == name) return order_[i];
    }
    return kNoField;
  }
  const FieldId f = tail_slots_[Slot(name)];
  return f == kEmptySlot ? kNoField : f;
}

FieldStore::FieldId FieldStore::Find(std::string_view name) const {
  const size_t at = Place(name);
  if (at < sorted_ && Name(order_[at]) == name) {
    // The first record of a name is live unless all of them are dead.
    return Live(order_[at]) ? order_[at] : kNoField;
  }
  return FindInTail(name);
}

size_t FieldStore::RunEnd(size_t at) const {
  assert(at < sorted_);
  const std::string_view name = Name(order_[at]);
  // order_[lo] has the name; order_[hi] does not, or hi is sorted_.
  size_t lo = at;
  size_t step = 1;
  while (step < sorted_ - lo && Name(order_[lo + step]) == name) {
    lo += step;
    step *= 2;
  }
  size_t hi = std::min(lo + step, sorted_);
  while (hi - lo > 1) {
    const size_t mid = lo + (hi - lo) / 2;
    (Name(order_[mid]) == name ? lo : hi) = mid;
  }
  return hi;
}

void FieldStore::Drop(FieldId f, bool with_name) {
  assert(Live(f));
  words_[DeadWord(f)] |= kDead;
  const auto [name_at, value_at] = Positions(f);
  const uint64_t end = End(f);
  char* const bytes = Bytes(f);
  Wipe(bytes + value_at, static_cast<size_t>(end - value_at));
  if (with_name) Wipe(bytes + name_at, static_cast<size_t>(value_at - name_at));
  --live_records_;
  if (!Read(f)) {
    ++dead_set_;
    dead_set_bytes_ += static_cast<size_t>(end - name_at);
  }
}

void FieldStore::WipeName(FieldId f) {
  const auto [name_at, value_at] = Positions(f);
  Wipe(Bytes(f) + name_at, static_cast<size_t>(value_at - name_at));
}

void FieldStore::Kill(size_t at) {
  assert(at < sorted_ && Live(order_[at]));
  // The run first, then its values overwritten: the names compared stay
  // as they are.
  const std::string_view name = Name(order_[at]);
  size_t end = at + 1;
  while (end < sorted_ && Live(order_[end]) && Name(order_[end]) == name) {
    ++end;
  }
  for (size_t i = at; i < end; ++i) Drop(order_[i], false);
  const size_t killed = end - at;
  repeats_ -= killed - 1;
  dead_ += killed;
  --names_;
}

void FieldStore::KillInTail(FieldId f) {
  if (!tail_slots_.empty()) tail_slots_[Slot(Name(f))] = kGoneSlot;
  // Nothing compares a dead name of the tail.
  Drop(f, true);
  --names_;
  ++dead_;
}

void FieldStore::Rehash() {
  // The tail without its dead records.
  const auto live_end =
      std::remove_if(order_.begin() + static_cast<std::ptrdiff_t>(sorted_),
                     order_.end(), [this](FieldId f) { return !Live(f); });
  dead_ -= static_cast<size_t>(order_.end() - live_end);
  order_.erase(live_end, order_.end());
  const size_t tail = order_.size() - sorted_;
  std::vector<FieldId>().swap(tail_slots_);
  slots_used_ = 0;
  if (tail <= kShortTail) return;
  // At most a quarter full, so that it is rehashed after as many changes
  // again as the tail has names.
  size_t slots = 64;
  while (slots < 4 * tail) slots *= 2;
  tail_slots_.assign(slots, kEmptySlot);
  for (size_t i = sorted_; i < order_.size(); ++i) {
    tail_slots_[Slot(Name(order_[i]))] = order_[i];
  }
  slots_used_ = tail;
}

std::pair<const FieldStore::FieldId*, size_t> FieldStore::SortedTail(
    FieldId* few, std::vector<FieldId>& many) const {
  const size_t tail = order_.size() - sorted_;
  if (tail > kShortTail) many.resize(tail);
  FieldId* const into = tail > kShortTail ? many.data() : few;
  size_t live = 0;
  for (size_t i = sorted_; i < order_.size(); ++i) {
    if (Live(order_[i])) into[live++] = order_[i];
  }
  // The live names of the tail are distinct.
  std::sort(into, into + live,
            [this](FieldId a, FieldId b) { return Name(a) < Name(b); });
  return {into, live};
}

void FieldStore::Reserve(size_t bytes, size_t fields) {
  set_.reserve(set_.size() + bytes);
  words_.reserve(words_.size() + (fields << wide_));
  order_.reserve(order_.size() + fields);
}

void FieldStore::AppendSet(std::string_view name, std::string_view value) {
  const size_t at = set_.size();
  const size_t size = at + name.size() + value.size();
  SecretBytes grown;
  if (size > set_.capacity()) {
    // Copied into the new block before the old one, which `name` or
    // `value` may lie in, is freed.
    grown.reserve(std::max(size, 2 * set_.capacity()));
    grown.resize(at);
    if (at > 0) std::memcpy(grown.data(), set_.data(), at);
  }
  SecretBytes& into = size > set_.capacity() ? grown : set_;
  into.resize(size);
  if (!name.empty()) std::memcpy(into.data() + at, name.data(), name.size());
  if (!value.empty()) {
    std::memcpy(into.data() + at + name.size(), value.data(), value.size());
  }
  if (&into == &grown) set_.swap(grown);
}

void FieldStore::Widen() {
  assert(!wide_);
  std::vector<uint64_t> words;
  words.reserve(2 * words_.capacity());
  for (const uint64_t w : words_) {
    words.push_back(w & 0xFFFFFFFF);
    words.push_back((w >> 32 & (~kDead >> 32)) | (w & kDead));
  }
  words_.swap(words);
  wide_ = 1;
}

void FieldStore::Set(std::string_view name, std::string_view value) {
  if (RecordCount() >= kGoneSlot) throw std::bad_alloc();
  const auto f = static_cast<FieldId>(RecordCount());
  const uint64_t name_at = set_.size();
  if (!wide_ && name_at + name.size() + value.size() >= narrow_end_) Widen();
  // Room for the record first: once the bytes are in, nothing throws.
  const size_t stride = size_t{1} << wide_;
  if (words_.capacity() - words_.size() < stride) {
    words_.reserve(2 * words_.capacity() + stride);
  }
  AppendSet(name, value);
  AddRecord(name_at, name_at + name.size());
  const std::string_view own_name = Name(f);
  ++live_records_;
  ++names_;
  const size_t at = Place(own_name);
  if (at < sorted_ && Name(order_[at]) == own_name) {
    // The name's place in the order, dead or alive, is the new record's;
    // the record there is then listed nowhere, and its name goes too.
    if (Live(order_[at])) Kill(at);
    WipeName(order_[at]);
    --dead_;
    order_[at] = f;
    CompactIfOutweighed();
    return;
  }
  // A name of the tail: its record there dies, the new one goes at the end.
  order_.push_back(f);
  if (tail_slots_.empty()) {
    for (size_t i = sorted_; i + 1 < order_.size(); ++i) {
      if (Live(order_[i]) && Name(order_[i]) == own_name) {
        KillInTail(order_[i]);
        break;
      }
    }
  } else {
    const size_t slot = Slot(own_name);
    if (tail_slots_[slot] == kEmptySlot) {
      ++slots_used_;
    } else {
      KillInTail(tail_slots_[slot]);
    }
    tail_slots_[slot] = f;
  }
  const size_t tail = order_.size() - sorted_;
  if (tail > kShortTail && tail > sorted_) {
    Rebuild();
  } else if (tail_slots_.empty() ? tail > kShortTail
                                 : 2 * slots_used_ > tail_slots_.size()) {
    Rehash();
  }
  CompactIfOutweighed();
}

void FieldStore::Remove(std::string_view name) {
  const size_t at = Place(name);
  if (at < sorted_ && Name(order_[at]) == name) {
    if (!Live(order_[at])) return;
    Kill(at);
  } else if (const FieldId f = FindInTail(name); f != kNoField) {
    KillInTail(f);
  } else {
    return;
  }
  // Made afresh once the dead are half the order, which each removal pays
  // a share of.
  if (2 * dead_ > order_.size()) Rebuild();
  CompactIfOutweighed();
}

void FieldStore::Rebuild() {
  std::vector<FieldId> order;
  order.reserve(live_records_);
  ForEachInOrder([&order](FieldId f) { order.push_back(f); });
  // The dead the sorted front listed kept their names for its search.
  for (size_t i = 0; dead_ > 0 && i < sorted_; ++i) {
    if (!Live(order_[i])) WipeName(order_[i]);
  }
  order_ = std::move(order);
  sorted_ = order_.size();
  std::vector<FieldId>().swap(tail_slots_);
  slots_used_ = 0;
  dead_ = 0;
}

void FieldStore::CompactIfOutweighed() {
  // A compaction's work is the live bytes set later, the records set later
  // and the order: it waits until the dead weigh more than that.
  const uint64_t dead = dead_set_bytes_ + kRecordWeight * dead_set_;
  const uint64_t live = (set_.size() - dead_set_bytes_) +
                        kRecordWeight * (order_.size() + RecordCount() -
                                         read_count_ - dead_set_) +
                        kLeastCompacted;
  if (dead > live) Compact();
}

void FieldStore::Compact() {
  Rebuild();  // every live record once, nothing dead
  const size_t stride = size_t{1} << wide_;
  SecretBytes set;
  set.reserve(set_.size() - dead_set_bytes_);
  std::vector<uint64_t> moved;  // the records set later, renumbered
  moved.reserve(stride * (RecordCount() - read_count_ - dead_set_));
  FieldId next = read_count_;
  for (FieldId& f : order_) {
    if (Read(f)) continue;
    const std::string_view name = Name(f);
    const std::string_view value = Value(f);
    const uint64_t at = set.size();
    Append(set, name);
    Append(set, value);
    if (wide_) {
      moved.push_back(at);
      moved.push_back(at + name.size());
    } else {
      moved.push_back((at + name.size()) << 32 | at);
    }
    f = next++;
  }
  words_.resize(stride * read_count_);
  words_.insert(words_.end(), moved.begin(), moved.end());
  set_.swap(set);  // the old block, dead bytes and all, is wiped as it goes
  dead_set_ = 0;
  dead_set_bytes_ = 0;
}

}  // namespace apisign::detail
