// Sorting field numbers by name: a radix sort on each name's first eight
// bytes, then whole names for the ties.
#include "name_order.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <memory>
#include <utility>

namespace apisign::detail {
namespace {

// Sorts `recs` by the low `bits` bits of keys.Key(rec), a byte at a time
// from the lowest: each pass reads the array in order and writes each
// record straight to its bucket's next place in `spare` (as large), which
// ends up holding whatever the sort no longer needs. Equal keys keep their
// order. The counts, 16 KiB, are on the heap: the sort's frames stay small.
template <typename Rec, typename Keys>
void RadixSort(std::vector<Rec>& recs, std::vector<Rec>& spare, int bits,
               Keys keys) {
  const size_t n = recs.size();
  const auto passes = static_cast<size_t>((bits + 7) / 8);
  std::vector<std::array<size_t, 256>> next(passes);
  for (const Rec& r : recs) {
    const uint64_t key = keys.Key(r);
    for (size_t b = 0; b < passes; ++b) ++next[b][(key >> (8 * b)) & 0xFF];
  }
  // Each count becomes where its bucket starts.
  for (std::array<size_t, 256>& counts : next) {
    size_t at = 0;
    for (size_t& c : counts) at += std::exchange(c, at);
  }
  Rec* from = recs.data();
  Rec* to = spare.data();
  for (size_t b = 0; b < passes; ++b) {
    const size_t shift = 8 * b;
    std::array<size_t, 256>& at = next[b];
    for (size_t i = 0; i < n; ++i) {
      to[at[(keys.Key(from[i]) >> shift) & 0xFF]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != recs.data()) recs.swap(spare);
}

// A field's number with its key, when both fit in 64 bits (nearly always):
// one word, the key above the number.
// In 32 bits when both fit there (a file of few distinct prefixes).
template <typename Word>
struct PackedKeys {
  int id_bits;
  uint64_t Key(Word rec) const { return rec >> id_bits; }
  uint32_t Id(Word rec) const {
    return static_cast<uint32_t>(rec & ((Word{1} << id_bits) - 1));
  }
};
// Otherwise the key in 64 bits beside the number (12 bytes a record).
struct Key64 {
  uint32_t high;
  uint32_t low;
  uint32_t id;
};
struct WideKeys {
  static uint64_t Key(const Key64& r) { return uint64_t{r.high} << 32 | r.low; }
  static uint32_t Id(const Key64& r) { return r.id; }
};

// Whether ids[from, to) are in order: by whole names, the same name by
// number. If so, adds to *repeats how many ids have the name of the one
// before.
bool InOrder(const uint32_t* from, const uint32_t* to, NameOf name,
             const void* owner, size_t* repeats) {
  size_t same = 0;
  std::string_view before = name(owner, *from);
  for (const uint32_t* p = from + 1; p < to; ++p) {
    const std::string_view here = name(owner, *p);
    const int c = before.compare(here);
    if (c > 0 || (c == 0 && p[-1] > *p)) return false;
    same += c == 0;
    before = here;
  }
  *repeats += same;
  return true;
}

// Sorts ids[from, to) by whole names, the same name by number, and adds to
// *repeats how many ids have the name of the one before.
void SortTies(uint32_t* from, uint32_t* to, NameOf name, const void* owner,
              size_t* repeats) {
  // Already in order (nearly always a run of the same name, in the order
  // the numbers came), the repeats are counted in the same walk, and the
  // run is not sorted again.
  if (InOrder(from, to, name, owner, repeats)) return;
  std::sort(from, to, [&](uint32_t a, uint32_t b) {
    const int c = name(owner, a).compare(name(owner, b));
    return c < 0 || (c == 0 && a < b);
  });
  InOrder(from, to, name, owner, repeats);
}

// Sorts the records and writes their ids to `ids` (empty until then, so
// that its memory is free while the sort needs the most; made again with
// room for `capacity`, the room it had) in name order:
// names that share their first eight bytes, and so their key, are put in
// order by whole names (only they can be the same name).
template <typename Rec, typename Keys>
size_t SortRecords(std::vector<Rec>& recs, int bits, Keys keys,
                   std::vector<uint32_t>& ids, size_t capacity, NameOf name,
                   const void* owner) {
  if (bits > 0) {
    std::vector<Rec> spare(recs.size());
    RadixSort(recs, spare, bits, keys);
  }
  const size_t n = recs.size();
  size_t repeats = 0;
  ids.reserve(capacity);
  ids.resize(n);
  for (size_t i = 0; i < n; ++i) ids[i] = keys.Id(recs[i]);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && keys.Key(recs[j]) == keys.Key(recs[i])) ++j;
    if (j - i > 1) SortTies(&ids[i], &ids[j], name, owner, &repeats);
    i = j;
  }
  return repeats;
}

// A radix sort on packed keys, then whole names for the ties. A name's
// first eight bytes, zero-padded, decide its order but for ties; of each
// of those eight bytes only the values some name has there count, so each
// byte becomes its value's rank among them, in as few bits as the ranks
// need: names of "k" and up to six digits take 24 bits, which sort in
// three passes over 8-byte records instead of six passes over 12-byte ones
// (the first byte alike in all, and the eighth).
// std::string_view compares through char_traits<char>, which orders bytes
// as unsigned char, and a prefix comes first: the same order as the keys.
size_t SortManyByName(std::vector<uint32_t>& ids, NameOf name,
                      const void* owner) {
  const size_t n = ids.size();
  // Which values each byte of the prefixes takes, and then each value's
  // rank, on the heap (18 KiB): the sort's frames stay small.
  struct Tables {
    std::array<std::array<bool, 256>, 8> seen;
    // rank[b][v]: the place of value v among the values of byte b, shifted
    // to where byte b's rank goes in the packed key.
    std::array<std::array<uint64_t, 256>, 8> rank;
  };
  const auto tables = std::make_unique<Tables>();
  auto& seen = tables->seen;
  auto& rank = tables->rank;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = PrefixKey(name(owner, ids[i]));
    for (size_t b = 0; b < 8; ++b) seen[b][(key >> (8 * b)) & 0xFF] = true;
  }
  int bits = 0;
  for (size_t b = 0; b < 8; ++b) {  // from the lowest byte up
    uint64_t values = 0;
    for (size_t v = 0; v < 256; ++v) {
      rank[b][v] = values << bits;
      values += seen[b][v];
    }
    const int width =
        values <= 1 ? 0 : static_cast<int>(std::bit_width(values - 1));
    bits += width;
  }
  if (bits == 0) {
    // Every name alike in its first eight bytes (one name read many times,
    // nearly always): sorted by whole names where they are, with no
    // records, which would double the sort's memory for nothing.
    size_t repeats = 0;
    SortTies(ids.data(), ids.data() + n, name, owner, &repeats);
    return repeats;
  }
  auto pack = [&rank](uint64_t key) {
    uint64_t packed = 0;
    for (size_t b = 0; b < 8; ++b) packed |= rank[b][(key >> (8 * b)) & 0xFF];
    return packed;
  };
  // The records are packed in one word where they fit, in 32 bits where
  // they fit there, and the ids are freed until the sort is done: the sort
  // peaks at 8 or 16 bytes a name (24 with keys too wide). On files of
  // many short segments the sort's arrays and the field records are most
  // of the run's peak.
  const size_t capacity = ids.capacity();
  uint32_t largest = 0;
  for (uint32_t id : ids) largest = std::max(largest, id);
  const int id_bits = std::max(1, static_cast<int>(std::bit_width(largest)));
  auto packed = [&](size_t i) { return pack(PrefixKey(name(owner, ids[i]))); };
  if (bits + id_bits <= 32) {
    std::vector<uint32_t> recs(n);
    for (size_t i = 0; i < n; ++i) {
      recs[i] = static_cast<uint32_t>(packed(i) << id_bits | ids[i]);
    }
    std::vector<uint32_t>().swap(ids);
    return SortRecords(recs, bits, PackedKeys<uint32_t>{id_bits}, ids, capacity,
                       name, owner);
  }
  if (bits + id_bits <= 64) {
    std::vector<uint64_t> recs(n);
    for (size_t i = 0; i < n; ++i) recs[i] = packed(i) << id_bits | ids[i];
    std::vector<uint32_t>().swap(ids);
    return SortRecords(recs, bits, PackedKeys<uint64_t>{id_bits}, ids, capacity,
                       name, owner);
  }
  std::vector<Key64> recs(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t p = packed(i);
    recs[i] = {static_cast<uint32_t>(p >> 32), static_cast<uint32_t>(p),
               ids[i]};
  }
  std::vector<uint32_t>().swap(ids);
  return SortRecords(recs, bits, WideKeys{}, ids, capacity, name, owner);
}

// Sorts at most kFewNames ids by whole names, the same name by number, each
// name asked for once and kept beside its id in this frame; returns how
// many ids have the name of the one before.
size_t SortFewByName(std::vector<uint32_t>& ids, NameOf name,
                     const void* owner) {
  assert(ids.size() <= kFewNames);
  // Trivial, so that the array is not filled before use. Names are told
  // apart by their prefix keys, and by whole names only when those tie.
  struct Named {
    uint64_t key;
    const char* data;
    size_t size;
    uint32_t id;
    std::string_view Name() const { return {data, size}; }
  };
  std::array<Named, kFewNames> few;
  const size_t n = ids.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string_view s = name(owner, ids[i]);
    few[i] = {PrefixKey(s), s.data(), s.size(), ids[i]};
  }
  auto before = [](const Named& a, const Named& b) {
    if (a.key != b.key) return a.key < b.key;
    const int c = a.Name().compare(b.Name());
    return c < 0 || (c == 0 && a.id < b.id);
  };
  // By insertion: for so few, less work than std::sort's set-up.
  for (size_t i = 1; i < n; ++i) {
    const Named here = few[i];
    size_t j = i;
    for (; j > 0 && before(here, few[j - 1]); --j) few[j] = few[j - 1];
    few[j] = here;
  }
  size_t repeats = 0;
  for (size_t i = 0; i < n; ++i) {
    ids[i] = few[i].id;
    repeats += i > 0 && few[i].key == few[i - 1].key &&
               few[i].Name() == few[i - 1].Name();
  }
  return repeats;
}

}  // namespace

// A few names are sorted by comparing them whole, in the caller's frame;
// more go through SortManyByName.
size_t SortByName(std::vector<uint32_t>& ids, NameOf name, const void* owner) {
  if (ids.size() > kFewNames) return SortManyByName(ids, name, owner);
  return SortFewByName(ids, name, owner);
}

}  // namespace apisign::detail
