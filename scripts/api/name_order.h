// The name order: field numbers sorted by the bytes of their names, and a
// text laid out one piece per field in that order.
#ifndef APISIGN_NAME_ORDER_H_
#define APISIGN_NAME_ORDER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace apisign::order {

// The name of field `id` of `owner`.
using NameOf = std::string_view (*)(const void* owner, uint32_t id);

// Two fields of the same name: the later one and the first one.
struct Repeat {
  uint32_t id;
  uint32_t first;
};

// The first eight bytes of a name as a big-endian number, zero-padded: two
// names whose keys differ are in the same order as their keys.
inline uint64_t PrefixKey(std::string_view s) {
  uint64_t k = 0;
  if (s.size() >= 8) {  // one load
    std::memcpy(&k, s.data(), 8);
    if constexpr (std::endian::native == std::endian::little) {
      k = __builtin_bswap64(k);
    }
    return k;
  }
  for (size_t i = 0; i < s.size(); ++i) {
    k |= uint64_t{static_cast<unsigned char>(s[i])} << (56 - 8 * i);
  }
  return k;
}

// Sorts `ids` by name in ascending unsigned byte order, a prefix first, and
// fields of the same name by number. With `give_back`, the sort's own
// arrays give their pages back as they are freed (detail::FreeVector), for
// a heap whose freed blocks would otherwise stay counted. With `repeats`,
// appends there every field whose name an earlier one has, with the first of
// them, in name order.
void SortByName(std::vector<uint32_t>& ids, NameOf name, const void* owner,
                bool give_back = false, std::vector<Repeat>* repeats = nullptr);
void SortByNameReference(std::vector<uint32_t>& ids, NameOf name,
                         const void* owner);

// Asks for the cache line at `p` ahead of need (GCC and Clang; elsewhere
// nothing), so that the waits of a loop jumping about memory overlap.
inline void PrefetchToRead(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 0);
#else
  (void)p;
#endif
}
inline void PrefetchToWrite(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

// How many fields ahead the loops below ask for what they will need.
inline constexpr size_t kAhead = 16;

// Writes one piece per field of `order`, in that order, from `p` on:
// write(p, id) writes the piece of `id` at p and returns its end. Reading
// the fields in name order jumps about memory, so what write will read is
// asked for ahead, in two steps: record(id) 2 * kAhead fields before (the
// field's record), then bytes(id) kAhead fields before (what the record
// points to, once it is there). Returns the end of the last piece.
template <typename Write, typename Record, typename Bytes>
char* WriteInOrder(char* p, const std::vector<uint32_t>& order, Write write,
                   Record record, Bytes bytes) {
  const size_t n = order.size();
  for (size_t j = 0; j < n && j < 2 * kAhead; ++j) record(order[j]);
  for (size_t j = 0; j < n && j < kAhead; ++j) bytes(order[j]);
  for (size_t j = 0; j < n; ++j) {
    if (j + 2 * kAhead < n) record(order[j + 2 * kAhead]);
    if (j + kAhead < n) bytes(order[j + kAhead]);
    p = write(p, order[j]);
  }
  return p;
}

// Turns at[id], the size of the piece of each field of `order`, into where
// the piece starts when the pieces are laid out in `order`; returns the
// size of them all, which must fit in Offset.
template <typename Offset>
uint64_t PlaceInOrder(const std::vector<uint32_t>& order,
                      std::vector<Offset>& at) {
  uint64_t total = 0;
  const size_t n = order.size();
  for (size_t j = 0; j < n; ++j) {
    if (j + kAhead < n) PrefetchToWrite(&at[order[j + kAhead]]);
    const Offset size = at[order[j]];
    at[order[j]] = static_cast<Offset>(total);
    total += size;
  }
  return total;
}

}  // namespace apisign::order

#endif  // APISIGN_NAME_ORDER_H_
