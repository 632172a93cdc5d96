// Memory that may hold a secret: a wipe the compiler may not drop, and the
// one owning buffer type for secret bytes, which wipes its whole block
// whenever it frees or outgrows it, so that no copy depends on a wipe
// placed by hand.
#ifndef APISIGN_DETAIL_SECRET_H_
#define APISIGN_DETAIL_SECRET_H_

#include <cstddef>
#include <new>
#include <string_view>
#include <vector>

namespace apisign::detail {

// Overwrites [p, p + n) with zeros in a way the compiler may not drop, even
// when the memory is freed or goes out of scope right after.
void Wipe(void* p, size_t n);

// Zeros the vector registers a copy or a decoder may have left secret bytes
// in, so that no later save of them (a call bound on first use saves them
// on the stack) stores the secret. The variant is chosen with the kernels'
// (kernels.h); what it zeros depends on the processor and the calling
// convention:
//   x86-64, System V (Linux): xmm0-15, with AVX ymm0-15 whole, with AVX-512
//     zmm0-31 whole.
//   x86-64, Win64: the same but xmm6-15, which are callee-saved: it may not
//     return them changed, so they come back as its caller had them (their
//     upper parts zeroed). By the same rule every function hands them back
//     as its caller had them, so no work done below the caller stays there.
//   Other processors: none.
// A build without the instruction-set variants (-DAPISIGN_SIMD=OFF) has the
// portable variant alone, which zeros xmm0-15 whatever the processor has.
void WipeVectorRegisters();

// An allocator that wipes each block before it goes back to the heap, and
// leaves the elements it makes without a value (a resize does not zero
// what the next write fills anyway).
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    Wipe(p, n * sizeof(T));
    ::operator delete(p);
  }
  // Default-initialises: trivial elements are left as the block holds them.
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(static_cast<Args&&>(args)...);
  }

  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// Bytes that may hold a secret. A vector has no inline buffer, so a
// moved-from buffer holds nothing; the allocator wipes every block it frees,
// an outgrown one included, over its whole capacity.
using SecretBytes = std::vector<char, WipingAllocator<char>>;

inline std::string_view View(const SecretBytes& b) {
  return {b.data(), b.size()};
}

inline void Append(SecretBytes& b, std::string_view s) {
  b.insert(b.end(), s.begin(), s.end());
}

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SECRET_H_
