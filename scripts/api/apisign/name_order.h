// The name order: field numbers sorted by the bytes of their names.
#ifndef APISIGN_DETAIL_NAME_ORDER_H_
#define APISIGN_DETAIL_NAME_ORDER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace apisign::detail {

// The name of field `id` of `owner`.
using NameOf = std::string_view (*)(const void* owner, uint32_t id);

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

// Up to this many names are sorted by comparing whole names; more by a radix
// sort on their first eight bytes.
inline constexpr size_t kFewNames = 64;

// Sorts `ids` by name in ascending unsigned byte order, a prefix first, and
// ids of the same name by number; `ids` keeps at least the room it had.
// Returns how many ids have the name of the one before them.
size_t SortByName(std::vector<uint32_t>& ids, NameOf name, const void* owner);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_NAME_ORDER_H_
