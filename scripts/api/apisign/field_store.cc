// The field container: records over the text read and the side store, the
// sort after reading, lookups by binary search, and changes kept in order.
#include "field_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "name_order.h"

namespace apisign::detail {

void FieldStore::Adopt(SecretBytes&& text, std::vector<Record>&& records,
                       size_t base, size_t end) {
  assert(records_.empty() && set_.empty());
  assert(base <= end && end <= text.size());
  if (records.size() >= kGoneSlot) throw std::bad_alloc();
  text_ = std::move(text);
  records_ = std::move(records);
  read_count_ = static_cast<FieldId>(records_.size());
  base_ = base;
  read_end_ = end;
  // As much room as the records have, for the names set later (the tail).
  order_.reserve(records_.capacity());
  order_.resize(records_.size());
  for (FieldId f = 0; f < read_count_; ++f) order_[f] = f;
  repeats_ = detail::SortByName(
      order_,
      [](const void* self, uint32_t f) {
        return static_cast<const FieldStore*>(self)->Name(f);
      },
      this);
  // The sort of many names makes the order afresh, without that room.
  if (order_.capacity() < records_.capacity()) {
    order_.reserve(records_.capacity());
  }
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

void FieldStore::Kill(size_t at) {
  const std::string_view name = Name(order_[at]);
  assert(at < sorted_ && Live(order_[at]));
  size_t killed = 0;
  for (size_t i = at; i < sorted_ && Live(order_[i]); ++i) {
    if (Name(order_[i]) != name) break;
    records_[order_[i]].value_at |= kDead;
    ++killed;
  }
  live_records_ -= killed;
  repeats_ -= killed - 1;
  dead_ += killed;
  --names_;
}

void FieldStore::KillInTail(FieldId f) {
  assert(Live(f));
  if (!tail_slots_.empty()) tail_slots_[Slot(Name(f))] = kGoneSlot;
  records_[f].value_at |= kDead;
  --live_records_;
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
  records_.reserve(records_.size() + fields);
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

void FieldStore::Set(std::string_view name, std::string_view value) {
  if (records_.size() >= kGoneSlot) throw std::bad_alloc();
  const auto f = static_cast<FieldId>(records_.size());
  const uint64_t name_at = set_.size();
  AppendSet(name, value);
  records_.push_back({name_at, name_at + name.size()});
  const std::string_view own_name = Name(f);
  ++live_records_;
  ++names_;
  const size_t at = Place(own_name);
  if (at < sorted_ && Name(order_[at]) == own_name) {
    // The name's place in the order, dead or alive, is the new record's.
    if (Live(order_[at])) Kill(at);
    --dead_;
    order_[at] = f;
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
}

void FieldStore::Rebuild() {
  std::vector<FieldId> order;
  order.reserve(live_records_);
  ForEachInOrder([&order](FieldId f) { order.push_back(f); });
  order_ = std::move(order);
  sorted_ = order_.size();
  std::vector<FieldId>().swap(tail_slots_);
  slots_used_ = 0;
  dead_ = 0;
}

}  // namespace apisign::detail
