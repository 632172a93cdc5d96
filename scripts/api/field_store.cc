// The field container: records over the text read and the side store, the
// sort after reading, lookups by binary search, and changes kept in order.
#include "field_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "name_order.h"

namespace apisign::detail {
namespace {

// The tail joins the order once it holds more names than this, for an
// order of `n`: about the square root, so that both the tail's inserts and
// the joins cost about that many moves of a number a change.
size_t TailLimit(size_t n) {
  size_t limit = 64;
  while (limit * limit < n) limit *= 2;
  return limit;
}

}  // namespace

void FieldStore::Adopt(SecretBytes&& text, std::vector<Record>&& records,
                       size_t base, size_t end) {
  assert(records_.empty() && set_.empty());
  assert(base <= end && end <= text.size());
  if (records.size() >= kNoField) throw std::bad_alloc();
  text_ = std::move(text);
  records_ = std::move(records);
  read_count_ = static_cast<FieldId>(records_.size());
  base_ = base;
  read_end_ = end;
  order_.resize(records_.size());
  for (FieldId f = 0; f < read_count_; ++f) order_[f] = f;
  repeats_ = order::SortByName(
      order_,
      [](const void* self, uint32_t f) {
        return static_cast<const FieldStore*>(self)->Name(f);
      },
      this);
  live_records_ = read_count_;
  names_ = read_count_ - repeats_;
}

size_t FieldStore::Place(const std::vector<FieldId>& list,
                         std::string_view name, size_t from) const {
  assert(from <= list.size());
  return static_cast<size_t>(
      std::lower_bound(
          list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), name,
          [this](FieldId f, std::string_view n) { return Name(f) < n; }) -
      list.begin());
}

FieldStore::FieldId FieldStore::Find(std::string_view name) const {
  const size_t at = Place(order_, name);
  if (at < order_.size() && Name(order_[at]) == name) {
    // The first record of a name is live unless all of them are dead.
    return Live(order_[at]) ? order_[at] : kNoField;
  }
  const size_t t = Place(tail_, name);
  return t < tail_.size() && Name(tail_[t]) == name ? tail_[t] : kNoField;
}

void FieldStore::Kill(size_t at) {
  const std::string_view name = Name(order_[at]);
  assert(Live(order_[at]));
  size_t killed = 0;
  for (size_t i = at; i < order_.size() && Live(order_[i]); ++i) {
    if (Name(order_[i]) != name) break;
    records_[order_[i]].value_at |= kDead;
    ++killed;
  }
  live_records_ -= killed;
  repeats_ -= killed - 1;
  dead_ += killed;
  --names_;
}

void FieldStore::Reserve(size_t bytes, size_t fields) {
  set_.reserve(set_.size() + bytes);
  records_.reserve(records_.size() + fields);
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
  if (records_.size() >= kNoField - 1) throw std::bad_alloc();
  const auto f = static_cast<FieldId>(records_.size());
  const uint64_t name_at = set_.size();
  AppendSet(name, value);
  records_.push_back({name_at, name_at + name.size()});
  const std::string_view own_name = Name(f);
  ++live_records_;
  ++names_;
  const size_t at = Place(order_, own_name);
  if (at < order_.size() && Name(order_[at]) == own_name) {
    // The name's place in the order, dead or alive, is the new record's.
    if (Live(order_[at])) Kill(at);
    --dead_;
    order_[at] = f;
    return;
  }
  const size_t t = Place(tail_, own_name);
  if (t < tail_.size() && Name(tail_[t]) == own_name) {
    records_[tail_[t]].value_at |= kDead;
    --live_records_;
    --names_;
    tail_[t] = f;
    return;
  }
  tail_.insert(tail_.begin() + static_cast<std::ptrdiff_t>(t), f);
  if (tail_.size() > TailLimit(order_.size())) Rebuild();
}

void FieldStore::Remove(std::string_view name) {
  const size_t at = Place(order_, name);
  if (at < order_.size() && Name(order_[at]) == name) {
    if (!Live(order_[at])) return;
    Kill(at);
    // Made afresh once the dead are half the order, which each removal
    // pays a share of.
    if (2 * dead_ > order_.size()) Rebuild();
    return;
  }
  const size_t t = Place(tail_, name);
  if (t < tail_.size() && Name(tail_[t]) == name) {
    records_[tail_[t]].value_at |= kDead;
    --live_records_;
    --names_;
    tail_.erase(tail_.begin() + static_cast<std::ptrdiff_t>(t));
  }
}

void FieldStore::Rebuild() {
  std::vector<FieldId> order;
  order.reserve(live_records_);
  ForEachInOrder([&order](FieldId f) { order.push_back(f); });
  order_ = std::move(order);
  tail_.clear();
  dead_ = 0;
}

}  // namespace apisign::detail
