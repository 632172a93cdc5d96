/*
 * Zeroes a stretch of memory with stores the compiler may not drop as dead, and zeroes the vector
 * registers, where code that copied bytes can leave them behind. The two share no state and
 * neither calls the other. On x86-64 with GCC or Clang the register part picks its instructions at
 * run time; elsewhere it does nothing.
 */
#include "secret.h"

#include <cstring>

namespace apisign::detail {

void Wipe(void* p, size_t n) {
  // With n 0, p may be null, which memset does not allow even for no bytes.
  if (n == 0) return;
  std::memset(p, 0, n);
#if defined(__GNUC__)
  // The memory counts as read after the memset, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  // Without the asm barrier, volatile does the work: the compiler must carry out each store.
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
#endif
}

#if defined(__x86_64__) && defined(__GNUC__)
namespace {

#define APISIGN_XMM0_15                                                   \
  "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", \
      "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15"

// ymm0-15 and, with AVX-512, zmm0-15 whole.
[[gnu::target("avx")]] void ZeroAll() {
  __asm__ __volatile__("vzeroall" : : : APISIGN_XMM0_15);
}

// zmm16-31, which only AVX-512 code (the C library's copies among it) uses.
[[gnu::target("avx512f")]] void ZeroHigh() {
  // One register is zeroed and copied to the other fifteen; vzeroall does not reach these.
  __asm__ __volatile__(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
      "vmovdqa64 %%zmm16, %%zmm17\n\tvmovdqa64 %%zmm16, %%zmm18\n\t"
      "vmovdqa64 %%zmm16, %%zmm19\n\tvmovdqa64 %%zmm16, %%zmm20\n\t"
      "vmovdqa64 %%zmm16, %%zmm21\n\tvmovdqa64 %%zmm16, %%zmm22\n\t"
      "vmovdqa64 %%zmm16, %%zmm23\n\tvmovdqa64 %%zmm16, %%zmm24\n\t"
      "vmovdqa64 %%zmm16, %%zmm25\n\tvmovdqa64 %%zmm16, %%zmm26\n\t"
      "vmovdqa64 %%zmm16, %%zmm27\n\tvmovdqa64 %%zmm16, %%zmm28\n\t"
      "vmovdqa64 %%zmm16, %%zmm29\n\tvmovdqa64 %%zmm16, %%zmm30\n\t"
      "vmovdqa64 %%zmm16, %%zmm31"
      :
      :
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
}

}  // namespace

void WipeVectorRegisters() {
  // The instructions fault on a processor without them, hence the run-time checks.
  if (__builtin_cpu_supports("avx512f")) ZeroHigh();
  if (__builtin_cpu_supports("avx")) {
    ZeroAll();
  } else {
    // SSE2 is part of every x86-64 processor, so this branch needs no check.
    __asm__ __volatile__(
        "pxor %%xmm0, %%xmm0\n\tpxor %%xmm1, %%xmm1\n\t"
        "pxor %%xmm2, %%xmm2\n\tpxor %%xmm3, %%xmm3\n\t"
        "pxor %%xmm4, %%xmm4\n\tpxor %%xmm5, %%xmm5\n\t"
        "pxor %%xmm6, %%xmm6\n\tpxor %%xmm7, %%xmm7\n\t"
        "pxor %%xmm8, %%xmm8\n\tpxor %%xmm9, %%xmm9\n\t"
        "pxor %%xmm10, %%xmm10\n\tpxor %%xmm11, %%xmm11\n\t"
        "pxor %%xmm12, %%xmm12\n\tpxor %%xmm13, %%xmm13\n\t"
        "pxor %%xmm14, %%xmm14\n\tpxor %%xmm15, %%xmm15"
        :
        :
        : APISIGN_XMM0_15);
  }
}

#undef APISIGN_XMM0_15
#else
// Other processors and compilers: nothing to clear that is known.
void WipeVectorRegisters() {}
#endif

}  // namespace apisign::detail
