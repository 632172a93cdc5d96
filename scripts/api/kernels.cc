/*
 * Picks one constant kernel table for the process, the portable one unless AVX-512 is built in and
 * supported.
 */
#include "kernels.h"

namespace apisign::codec {
namespace {

constexpr Kernels kPortable = {"portable", DecodeInPlacePortable};
#if defined(API_HAVE_AVX512)
constexpr Kernels kAvx512 = {"avx512", DecodeInPlaceAvx512};
#endif

const Kernels& Choose() {
#if defined(API_HAVE_AVX512)
  if (Avx512Supported()) return kAvx512;
#endif
  return kPortable;
}

}  // namespace

const Kernels& ActiveKernels() {
  // Concurrent first callers wait here while one runs Choose().
  static const Kernels& chosen = Choose();
  return chosen;
}

}  // namespace apisign::codec
