// Sorting field numbers by name: a radix sort on each name's first eight
// bytes, then whole names for the ties. The figures quoted are from bench/
// (see BENCHMARKS.md).
#include "name_order.h"

#include <algorithm>
#include <array>
#include <utility>

namespace api::order {
namespace {

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// The first eight bytes of a name as a big-endian number, zero-padded: two
// names whose keys differ are in the same order as their keys.
uint64_t PrefixKey(std::string_view s) {
  uint64_t k = 0;
  const size_t n = std::min<size_t>(s.size(), 8);
  for (size_t i = 0; i < n; ++i) k |= uint64_t{Byte(s[i])} << (56 - 8 * i);
  return k;
}

// A field's number with the first eight bytes of its name as a big-endian
// number (see PrefixKey). The key is kept as two halves so that the record
// takes 12 bytes, not 16: the sort holds two arrays of them, which at a
// million fields is a fair part of the run's peak memory. Measured: the
// short-field file of bench/e2e.py peaks 2.3 MiB lower (79.0 MiB against
// 81.3), for a sort 10% slower (1.62 ms for 100,000 names against 1.45),
// which GenSignForURL's time does not show.
struct Keyed {
  uint32_t key_high;
  uint32_t key_low;
  uint32_t id;

  uint64_t key() const { return uint64_t{key_high} << 32 | key_low; }
};

}  // namespace

// A radix sort on the keys, a byte at a time from the lowest, each pass
// reading the array in order and writing each record straight to its
// bucket's next place in a second array (bytes alike in every key are
// skipped); then each run of equal keys goes to std::sort on the whole
// names. Sorting in place a byte at a time from the top, as this once did,
// made every move wait on the one before: joining 100,000 short fields took
// 5.8 ms then and 2.5 ms with this. Sorting 100,000 short names takes
// 1.8 ms, against 27 ms for std::sort on whole names (BM_SortNames).
// std::string_view compares through char_traits<char>, which orders bytes as
// unsigned char, and a prefix comes first: the same order as the keys.
void SortByName(std::vector<uint32_t>& ids, NameOf name, const void* owner) {
  const size_t n = ids.size();
  auto by_name = [&](const Keyed& a, const Keyed& b) {
    return name(owner, a.id) < name(owner, b.id);
  };
  std::vector<Keyed> order(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = PrefixKey(name(owner, ids[i]));
    order[i] = {static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key),
                ids[i]};
  }
  if (n <= 64) {
    std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
      return a.key() != b.key() ? a.key() < b.key() : by_name(a, b);
    });
  } else {
    // How many keys hold each value in each of the eight bytes, in one pass.
    std::array<std::array<size_t, 256>, 8> count{};
    for (const Keyed& k : order) {
      for (size_t b = 0; b < 8; ++b) ++count[b][(k.key() >> (8 * b)) & 0xFF];
    }
    std::vector<Keyed> spare(n);
    Keyed* from = order.data();
    Keyed* to = spare.data();
    for (size_t b = 0; b < 8; ++b) {
      // Byte b of the key, taken from the half that holds it.
      const uint32_t Keyed::*half = b < 4 ? &Keyed::key_low : &Keyed::key_high;
      const int shift = static_cast<int>(8 * (b % 4));
      if (count[b][(from[0].*half >> shift) & 0xFF] == n) continue;
      std::array<size_t, 256> next;
      size_t at = 0;
      for (size_t d = 0; d < 256; ++d) {
        next[d] = at;
        at += count[b][d];
      }
      for (size_t i = 0; i < n; ++i) {
        to[next[(from[i].*half >> shift) & 0xFF]++] = from[i];
      }
      std::swap(from, to);
    }
    if (from != order.data()) order.swap(spare);
    spare = std::vector<Keyed>();

    // Names longer than eight bytes can share a key: order them by name.
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && order[j].key() == order[i].key()) ++j;
      if (j - i > 1) std::sort(order.data() + i, order.data() + j, by_name);
      i = j;
    }
  }
  for (size_t i = 0; i < n; ++i) ids[i] = order[i].id;
}

void SortByNameReference(std::vector<uint32_t>& ids, NameOf name,
                         const void* owner) {
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view x = name(owner, a);
    const std::string_view y = name(owner, b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] != y[i]) return Byte(x[i]) < Byte(y[i]);
    }
    return x.size() < y.size();
  });
}

uint64_t PlaceInOrder(const std::vector<uint32_t>& order,
                      std::vector<uint64_t>& at) {
  uint64_t total = 0;
  const size_t n = order.size();
  for (size_t j = 0; j < n; ++j) {
    if (j + kAhead < n) PrefetchToWrite(&at[order[j + kAhead]]);
    const uint64_t size = at[order[j]];
    at[order[j]] = total;
    total += size;
  }
  return total;
}

}  // namespace api::order
