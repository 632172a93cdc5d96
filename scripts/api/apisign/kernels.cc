/*
 * Bundles each variant's decoder and register clear in a constant table, and picks a table by
 * processor support and text size. KernelsFor sends short texts to the portable table without
 * touching the processor check, and longer ones through ActiveKernels, which caches what Choose
 * returns.
 */
#include "kernels.h"

namespace apisign::detail {

const Kernels kPortableKernels = {"portable", DecodeInPlacePortable,
                                  ClearVectorRegistersPortable};
#if defined(APISIGN_HAVE_AVX512)
// Differs from the portable table only in its clear; decoding stays portable.
const Kernels kAvxKernels = {"avx", DecodeInPlacePortable,
                             ClearVectorRegistersAvx};
const Kernels kAvx512Kernels = {"avx512", DecodeInPlaceAvx512,
                                ClearVectorRegistersAvx512};
#endif

namespace {

const Kernels& Choose() {
#if defined(APISIGN_HAVE_AVX512)
  // Tested first because processors with AVX-512 also have AVX, so the AVX test would otherwise
  // win.
  if (Avx512Supported()) return kAvx512Kernels;
  if (AvxSupported()) return kAvxKernels;
#endif
  return kPortableKernels;
}

}  // namespace

const Kernels& ActiveKernels() {
  // Initialization of a local static is thread-safe, and the reference binds to a namespace-scope
  // table, so nothing is copied.
  static const Kernels& chosen = Choose();
  return chosen;
}

const Kernels& KernelsFor(size_t size) {
  // 4095 bytes still decode portably; 4096 is the first size to use the chosen variant.
  return size < kBlockDecodingFrom ? kPortableKernels : ActiveKernels();
}

void ClearVectorRegistersPortable() {
#if defined(__x86_64__) && defined(__GNUC__)
  // Without outputs, the volatile and the clobber list are what tell the compiler to keep this and
  // hold no live values in these registers.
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
      : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
#endif
}

}  // namespace apisign::detail
