// The field container: field records over one decoded buffer, the list of
// segments read once a name repeats, the index by name and the name order.
#include "field_store.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "free_block.h"
#include "name_order.h"
#include "secret.h"

namespace apisign::detail {
namespace {

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// The 32-bit hash the index works with.
//
// Eight bytes at a time, each word mixed in with a multiply (the last word
// overlapping the one before it, names under eight bytes read in two
// overlapping halves or three single bytes, so there is no byte loop), and
// the murmur3 finaliser at the end so that every input bit reaches the top
// bits that Home uses.
uint32_t NameHash(std::string_view name) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15u;
  const size_t n = name.size();
  const char* const p = name.data();
  auto load = [](const char* at, size_t bytes) {
    uint64_t w = 0;
    std::memcpy(&w, at, bytes);  // bytes is 4 or 8: a plain load
    return w;
  };
  uint64_t h = n * kMul;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load(p + i, 8)) * kMul;
      h ^= h >> 29;
    }
    h = (h ^ load(p + n - 8, 8)) * kMul;
  } else if (n >= 4) {
    h = (h ^ (load(p, 4) | load(p + n - 4, 4) << 32)) * kMul;
  } else if (n > 0) {
    h = (h ^ (uint64_t{Byte(p[0])} | uint64_t{Byte(p[n / 2])} << 8 |
              uint64_t{Byte(p[n - 1])} << 16)) *
        kMul;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 33;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

std::string_view FieldStore::NameOfField(const void* owner, uint32_t f) {
  return static_cast<const FieldStore*>(owner)->Name(f);
}

// ---------------------------------------------------------------------------
// Growing

// The block outgrown gives its pages back at once, where the program
// registered how (detail::SetPageRelease): the heap seldom reuses it, each
// block being larger than all those before it.
template <typename T>
void FieldStore::Regrow(std::vector<T>& v, size_t capacity) {
  std::vector<T> grown;
  grown.reserve(capacity);
  grown.assign(v.begin(), v.end());
  detail::FreeVector(v, true);
  v = std::move(grown);
  outgrown_ = true;
}

template <typename T>
void FieldStore::Grow(std::vector<T>& v) {
  Regrow(v, std::max<size_t>(8, 2 * v.capacity()));
}

// ---------------------------------------------------------------------------
// Field records

FieldStore::~FieldStore() {
  detail::Wipe(text_.data(), text_.size());
  for (std::string& s : store_) detail::Wipe(s.data(), s.size());
}

uint64_t FieldStore::LongLength(uint64_t key) const {
  for (const KeptLength& l : long_lengths_) {
    if (l.key == key) return l.length;
  }
  std::abort();  // every length left out of a record has its entry
}

uint64_t FieldStore::At(FieldId f) const {
  const auto wrapped = static_cast<uint64_t>(
      std::upper_bound(wraps_.begin(), wraps_.end(), f) - wraps_.begin());
  return wrapped << 32 | fields_[f].at;
}

const char* FieldStore::Bytes(FieldId f) const {
  const Field& field = fields_[f];
  return (field.name & kInStore) != 0 ? store_[field.at].data()
                                      : text_.data() + At(f);
}

uint64_t FieldStore::NameLen(FieldId f) const {
  const uint32_t n = fields_[f].name & kNameLen;
  return n != kNameLen ? n : LongLength(2 * uint64_t{f});
}

uint64_t FieldStore::FirstValueLen(FieldId f) const {
  const Field& field = fields_[f];
  if ((field.name & kInStore) != 0) {
    return store_[field.at].size() - NameLen(f);
  }
  if (!first_lens_.empty()) {
    const uint32_t v = first_lens_[f];
    return v != kLong ? v : LongLength(2 * uint64_t{f} + 1);
  }
  // With no name twice, the fields read lie one after another.
  return NextAt(f) - At(f) - NameLen(f);
}

uint64_t FieldStore::NextAt(FieldId f) const {
  return f + 1 < read_count_ ? At(f + 1) : read_end_;
}

std::string_view FieldStore::SlowName(FieldId f) const {
  return {Bytes(f), static_cast<size_t>(NameLen(f))};
}

std::string_view FieldStore::SlowFirstValue(FieldId f) const {
  return {Bytes(f) + NameLen(f), static_cast<size_t>(FirstValueLen(f))};
}

FieldStore::FieldId FieldStore::Add(uint64_t at, uint64_t name_len,
                                    bool in_store) {
  // Numbers are kept in 32 bits; four billion fields would need tens of
  // gigabytes anyway.
  if (fields_.size() >= kNoField - 1) std::abort();
  const auto f = static_cast<FieldId>(fields_.size());
  // Grown before the lengths kept aside name a record to come.
  if (fields_.size() == fields_.capacity()) Grow(fields_);
  uint32_t name = kNameLen;
  if (name_len < kNameLen) {
    name = static_cast<uint32_t>(name_len);
  } else {
    long_lengths_.push_back({2 * uint64_t{f}, name_len});
  }
  if (in_store) {
    if (at > UINT32_MAX) std::abort();  // as many fields set: never
    name |= kInStore;
  } else {
    // Fields are read in text order, so each 4 GiB of text starts a run of
    // fields.
    while (wraps_.size() < (at >> 32)) wraps_.push_back(f);
    read_count_ = f + 1;
  }
  fields_.push_back({static_cast<uint32_t>(at), name});
  ++live_;
  return f;
}

void FieldStore::KeepFirstValueLength(FieldId f, uint64_t length) {
  if (first_lens_.size() == first_lens_.capacity()) Grow(first_lens_);
  if (length < kLong) {
    first_lens_.push_back(static_cast<uint32_t>(length));
  } else {
    first_lens_.push_back(kLong);
    long_lengths_.push_back({2 * uint64_t{f} + 1, length});
  }
}

void FieldStore::KeepFirstValueLengths() {
  // Every field so far is read, and they lie one after another.
  first_lens_.reserve(fields_.capacity());
  for (FieldId g = 0; g < fields_.size(); ++g) {
    KeepFirstValueLength(g, NextAt(g) - At(g) - NameLen(g));
  }
}

// ---------------------------------------------------------------------------
// Reading

void FieldStore::Adopt(std::string&& buffer, size_t base) {
  text_ = std::move(buffer);
  base_ = base;
  read_end_ = base;
}

uint32_t FieldStore::Hash(std::string_view name) { return NameHash(name); }

void FieldStore::ReserveFields(size_t count, bool indexed) {
  fields_.reserve(count);
  // At most four fields in five places (see GrowIndex).
  if (indexed && slots_.empty()) slots_.resize(count + count / 4 + 8);
}

void FieldStore::AddUnindexed(size_t at, size_t name_len, size_t value_len) {
  Add(at, name_len, false);
  read_end_ = at + name_len + value_len;
}

void FieldStore::ListSegmentsRead(const std::vector<FieldId>* first,
                                  size_t room) {
  // Every field so far is read, and they lie one after another.
  KeepFirstValueLengths();
  seg_fields_.reserve(room);
  seg_lens_.reserve(room);
  for (FieldId f = 0; f < read_count_; ++f) {
    AddSegment(first != nullptr ? (*first)[f] : f, FirstValueLen(f));
  }
}

void FieldStore::FoldRepeats(std::vector<order::Repeat>& repeats) {
  std::vector<FieldId> first(read_count_);
  for (FieldId f = 0; f < read_count_; ++f) first[f] = f;
  for (const order::Repeat& r : repeats) {
    first[r.id] = r.first;
    fields_[r.id].name |= kDead;
    --live_;
  }
  detail::FreeVector(repeats, outgrown_);
  ListSegmentsRead(&first, read_count_);
}

void FieldStore::ReserveSegments(size_t count) {
  if (count <= seg_fields_.capacity()) return;
  Regrow(seg_fields_, count);
  Regrow(seg_lens_, count);
}

void FieldStore::AddSegment(FieldId f, uint64_t value_len) {
  seg_fields_.push_back(f);
  if (value_len < kLongSeg) {
    seg_lens_.push_back(static_cast<uint8_t>(value_len));
  } else {
    seg_lens_.push_back(kLongSeg);
    seg_long_lengths_.push_back(value_len);
  }
}

bool FieldStore::AddRead(size_t at, size_t name_len, size_t value_len,
                         uint32_t hash) {
  const std::string_view name(text_.data() + at, name_len);
  if (indexed_ + 1 > slots_.size() / 5 * 4) GrowIndex();
  const size_t place = Probe(name, hash);
  const bool first_repeat = slots_[place].id != 0 && seg_fields_.empty();
  // Every segment so far was the first of its name.
  if (first_repeat) ListSegmentsRead(nullptr, fields_.size() + 1);
  read_end_ = at + name_len + value_len;
  FieldId f = slots_[place].id - 1;
  if (slots_[place].id == 0) {
    f = Add(at, name_len, false);
    slots_[place] = {hash, f + 1};
    ++indexed_;
    if (!seg_fields_.empty()) KeepFirstValueLength(f, value_len);
  }
  if (seg_fields_.empty()) return false;
  AddSegment(f, value_len);
  return first_repeat;
}

// ---------------------------------------------------------------------------
// The index: 8-byte places, probed in a line from one picked by the hash.

size_t FieldStore::Probe(std::string_view name, uint32_t hash) const {
  const size_t count = slots_.size();
  size_t at = Home(hash);
  for (;;) {
    const Slot s = slots_[at];
    if (s.id == 0) return at;
    if (s.hash == hash && Name(s.id - 1) == name) return at;
    if (++at == count) at = 0;
  }
}

void FieldStore::GrowIndex() {
  // At most four fields in five places, so that probes stay short.
  const size_t count = std::max<size_t>(8, 2 * slots_.size());
  std::vector<Slot> old(count);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.id == 0) continue;
    size_t at = Home(s.hash);
    while (slots_[at].id != 0) {
      if (++at == count) at = 0;
    }
    slots_[at] = s;
  }
  // As Regrow does for the other arrays.
  detail::FreeVector(old, true);
  outgrown_ = true;
}

void FieldStore::IndexAdd(FieldId f, uint32_t hash) {
  if (indexed_ + 1 > slots_.size() / 5 * 4) GrowIndex();
  slots_[Probe(Name(f), hash)] = {hash, f + 1};
  ++indexed_;
}

void FieldStore::IndexRemove(FieldId f) {
  size_t hole = Probe(Name(f), NameHash(Name(f)));
  // Close the hole: move back each later place of the same run whose home
  // is not between the hole and itself.
  const size_t count = slots_.size();
  for (size_t at = hole;;) {
    if (++at == count) at = 0;
    const Slot s = slots_[at];
    if (s.id == 0) break;
    const size_t home = Home(s.hash);
    const bool stays =
        hole <= at ? hole < home && home <= at : hole < home || home <= at;
    if (!stays) {
      slots_[hole] = s;
      hole = at;
    }
  }
  slots_[hole] = Slot{};
  --indexed_;
}

// ---------------------------------------------------------------------------
// Looking up and changing

size_t FieldStore::OrderPlace(std::string_view name) const {
  return static_cast<size_t>(
      std::lower_bound(
          order_.begin(), order_.end(), name,
          [this](FieldId f, std::string_view n) { return Name(f) < n; }) -
      order_.begin());
}

FieldStore::FieldId FieldStore::Find(std::string_view name) const {
  if (sorted_) {
    const size_t place = OrderPlace(name);
    return place < order_.size() && Name(order_[place]) == name ? order_[place]
                                                                : kNoField;
  }
  if (slots_.empty()) return kNoField;
  const Slot s = slots_[Probe(name, NameHash(name))];
  return s.id == 0 ? kNoField : s.id - 1;
}

void FieldStore::Set(std::string_view name, std::string_view value) {
  const FieldId old = Find(name);
  // Made in its place: a short string moved in would leave its bytes
  // behind in the moved-from object.
  std::string& bytes = store_.emplace_back();
  bytes.reserve(name.size() + value.size());
  bytes.append(name).append(value);
  const FieldId f = Add(store_.size() - 1, name.size(), true);
  stored_.push_back(f);
  if (old != kNoField) {
    fields_[old].name |= kDead;
    --live_;
  }
  if (sorted_) {
    const size_t place = OrderPlace(name);
    if (old != kNoField) {
      order_[place] = f;
    } else {
      order_.insert(order_.begin() + static_cast<std::ptrdiff_t>(place), f);
    }
    return;
  }
  const uint32_t hash = NameHash(name);
  if (old != kNoField) {
    slots_[Probe(name, hash)].id = f + 1;
  } else {
    IndexAdd(f, hash);
  }
}

void FieldStore::Remove(std::string_view name) {
  const FieldId f = Find(name);
  if (f == kNoField) return;
  if (sorted_) {
    order_.erase(order_.begin() +
                 static_cast<std::ptrdiff_t>(OrderPlace(name)));
  } else {
    IndexRemove(f);
  }
  fields_[f].name |= kDead;
  --live_;
}

uint64_t FieldStore::BytesHeld() const {
  uint64_t bytes = TextRead().size();
  for (const std::string& s : store_) bytes += s.size();
  return bytes;
}

// ---------------------------------------------------------------------------
// The name order

std::vector<FieldStore::FieldId> FieldStore::LiveByName() const {
  return LiveByName(nullptr);
}

std::vector<FieldStore::FieldId> FieldStore::LiveByName(
    std::vector<order::Repeat>* repeats) const {
  std::vector<FieldId> order;
  order.reserve(live_);
  for (FieldId f = 0; f < fields_.size(); ++f) {
    if (Live(f)) order.push_back(f);
  }
  order::SortByName(order, NameOfField, this, outgrown_, repeats);
  return order;
}

void FieldStore::SortNames() {
  if (sorted_) return;
  // The index goes first, so that the sort's arrays can take its memory.
  // Once blocks were outgrown, though, the heap would rather fill their
  // places, which gave back their pages, and the index's would stay
  // counted: it gives back its pages too.
  detail::FreeVector(slots_, outgrown_);
  indexed_ = 0;
  // Only fields added unindexed can repeat a name; those sort next to the
  // first of the name, and only where their first eight bytes tie.
  std::vector<order::Repeat> repeats;
  order_ = LiveByName(&repeats);
  if (!repeats.empty()) {
    FoldRepeats(repeats);
    std::erase_if(order_, [this](FieldId f) { return !Live(f); });
  }
  sorted_ = true;
}

}  // namespace apisign::detail
