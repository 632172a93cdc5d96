// The field container: field records over one decoded buffer, the list of
// segments read once a name repeats, the index by name and the name order.
#include "query_values.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "name_order.h"

namespace api {
namespace {

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// The 32-bit hash the index works with.
//
// Eight bytes at a time, each word mixed in with a multiply (the last word
// overlapping the one before it, names under eight bytes read in two
// overlapping halves or three single bytes, so there is no byte loop), and
// the murmur3 finaliser at the end so that every input bit reaches the top
// bits that Home uses. On a million names of a few bytes it takes 3.6 ns a
// name against std::hash's 9.9 ns, with as short probes.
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

// ---------------------------------------------------------------------------
// Field records

uint64_t QueryValues::Length(FieldId f, uint32_t stored, bool value) const {
  if (stored != kLong) return stored;
  const uint64_t key = 2 * uint64_t{f} + (value ? 1 : 0);
  for (const LongLength& l : long_lengths_) {
    if (l.key == key) return l.length;
  }
  std::abort();  // every kLong has its entry
}

uint32_t QueryValues::Keep(FieldId f, uint64_t length, bool value) {
  if (length < kLong) return static_cast<uint32_t>(length);
  long_lengths_.push_back({2 * uint64_t{f} + (value ? 1 : 0), length});
  return kLong;
}

QueryValues::FieldId QueryValues::Add(uint64_t at, uint64_t name_len,
                                      uint64_t value_len) {
  // Numbers are kept in 32 bits; four billion fields would need tens of
  // gigabytes anyway.
  if (fields_.size() >= kNoField - 1) std::abort();
  const auto f = static_cast<FieldId>(fields_.size());
  fields_.push_back({at, Keep(f, name_len, false), Keep(f, value_len, true)});
  ++live_;
  return f;
}

std::string_view QueryValues::LongName(FieldId f) const {
  const Field& field = fields_[f];
  return {Bytes(field), Length(f, field.name_len, false)};
}

std::string_view QueryValues::LongFirstValue(FieldId f) const {
  const Field& field = fields_[f];
  const uint64_t name_len = Length(f, field.name_len, false);
  return {Bytes(field) + name_len, Length(f, field.value_len, true)};
}

// ---------------------------------------------------------------------------
// Reading

void QueryValues::Adopt(std::string&& buffer, size_t base) {
  text_ = std::move(buffer);
  base_ = base;
  read_end_ = base;
}

uint32_t QueryValues::Hash(std::string_view name) { return NameHash(name); }

void QueryValues::ReserveFields(size_t count) {
  fields_.reserve(count);
  // The index too, at most four fields in five places (see GrowIndex).
  if (slots_.empty()) {
    slots_.resize(count + count / 4 + 8);
  }
}

bool QueryValues::AddRead(size_t at, size_t name_len, size_t value_len,
                          uint32_t hash) {
  const std::string_view name(text_.data() + at, name_len);
  read_end_ = at + name_len + value_len;
  if (indexed_ + 1 > slots_.size() / 5 * 4) GrowIndex();
  const size_t place = Probe(name, hash);
  if (slots_[place].id == 0) {
    const FieldId f = Add(at, name_len, value_len);
    slots_[place] = {hash, f + 1};
    ++indexed_;
    if (!segs_.empty()) {
      segs_.push_back({f, fields_[f].value_len});
      if (fields_[f].value_len == kLong) seg_long_lengths_.push_back(value_len);
    }
    return false;
  }
  const FieldId f = slots_[place].id - 1;
  const bool first_repeat = segs_.empty();
  if (first_repeat) {
    // Every segment so far was the first of its name.
    segs_.reserve(fields_.size() + 1);
    for (FieldId g = 0; g < fields_.size(); ++g) {
      segs_.push_back({g, fields_[g].value_len});
      if (fields_[g].value_len == kLong) {
        seg_long_lengths_.push_back(Length(g, kLong, true));
      }
    }
  }
  if (value_len < kLong) {
    segs_.push_back({f, static_cast<uint32_t>(value_len)});
  } else {
    segs_.push_back({f, kLong});
    seg_long_lengths_.push_back(value_len);
  }
  return first_repeat;
}

// ---------------------------------------------------------------------------
// The index: 8-byte places, probed in a line from one picked by the hash.

size_t QueryValues::Probe(std::string_view name, uint32_t hash) const {
  const size_t count = slots_.size();
  size_t at = Home(hash);
  for (;;) {
    const Slot s = slots_[at];
    if (s.id == 0) return at;
    if (s.hash == hash && Name(s.id - 1) == name) return at;
    if (++at == count) at = 0;
  }
}

void QueryValues::GrowIndex() {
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
}

void QueryValues::IndexAdd(FieldId f, uint32_t hash) {
  if (indexed_ + 1 > slots_.size() / 5 * 4) GrowIndex();
  slots_[Probe(Name(f), hash)] = {hash, f + 1};
  ++indexed_;
}

void QueryValues::IndexRemove(FieldId f) {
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

size_t QueryValues::OrderPlace(std::string_view name) const {
  return static_cast<size_t>(
      std::lower_bound(
          order_.begin(), order_.end(), name,
          [this](FieldId f, std::string_view n) { return Name(f) < n; }) -
      order_.begin());
}

QueryValues::FieldId QueryValues::Find(std::string_view name) const {
  if (sorted_) {
    const size_t place = OrderPlace(name);
    return place < order_.size() && Name(order_[place]) == name ? order_[place]
                                                                : kNoField;
  }
  if (slots_.empty()) return kNoField;
  const Slot s = slots_[Probe(name, NameHash(name))];
  return s.id == 0 ? kNoField : s.id - 1;
}

void QueryValues::Set(std::string_view name, std::string_view value) {
  const FieldId old = Find(name);
  std::string bytes;
  bytes.reserve(name.size() + value.size());
  bytes.append(name).append(value);
  store_.push_back(std::move(bytes));
  const FieldId f =
      Add(kInStore | (store_.size() - 1), name.size(), value.size());
  stored_.push_back(f);
  if (old != kNoField) {
    fields_[old].at |= kDead;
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

void QueryValues::Remove(std::string_view name) {
  const FieldId f = Find(name);
  if (f == kNoField) return;
  if (sorted_) {
    order_.erase(order_.begin() +
                 static_cast<std::ptrdiff_t>(OrderPlace(name)));
  } else {
    IndexRemove(f);
  }
  fields_[f].at |= kDead;
  --live_;
}

// ---------------------------------------------------------------------------
// The name order

std::vector<QueryValues::FieldId> QueryValues::LiveByName() const {
  std::vector<FieldId> order;
  order.reserve(live_);
  for (FieldId f = 0; f < fields_.size(); ++f) {
    if (Live(f)) order.push_back(f);
  }
  order::SortByName(
      order,
      [](const void* owner, uint32_t f) {
        return static_cast<const QueryValues*>(owner)->Name(f);
      },
      this);
  return order;
}

void QueryValues::SortNames() {
  if (sorted_) return;
  // The index goes first, so that the sort's arrays can take its memory.
  std::vector<Slot>().swap(slots_);
  indexed_ = 0;
  order_ = LiveByName();
  sorted_ = true;
}

}  // namespace api
