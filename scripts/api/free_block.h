// Freeing the large blocks the library outgrows. By default a block is
// simply freed. A program that keeps its whole heap resident (the tool,
// which tunes glibc's heap for large files) registers at start-up how a
// block's pages go back to the system first; the library itself never
// registers anything.
#ifndef APISIGN_FREE_BLOCK_H_
#define APISIGN_FREE_BLOCK_H_

#include <cstddef>
#include <vector>

namespace apisign::detail {

// Gives back the pages wholly inside [block, block + size); the contents
// are lost.
using PageRelease = void (*)(void* block, size_t size);

// Sets what FreeVector does with an outgrown block's pages (null: nothing,
// the default). Once, at start-up, before the library is used.
void SetPageRelease(PageRelease release);

// Gives back the pages of [block, block + size) if a release is set.
void ReleasePages(void* block, size_t size);

// Frees the block of `v`, its pages given back first when `give_back`
// says so and a release is set.
template <typename T>
void FreeVector(std::vector<T>& v, bool give_back) {
  if (give_back) ReleasePages(v.data(), v.capacity() * sizeof(T));
  std::vector<T>().swap(v);
}

}  // namespace apisign::detail

#endif  // APISIGN_FREE_BLOCK_H_
