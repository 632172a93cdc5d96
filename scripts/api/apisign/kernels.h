// The one place where the instruction-set variants of the byte kernels are
// chosen: once per process, on first use, the best variant the build has
// and the processor runs. A build with APISIGN_SIMD off has the portable
// variant only.
#ifndef APISIGN_DETAIL_KERNELS_H_
#define APISIGN_DETAIL_KERNELS_H_

#include <cstddef>
#include <string_view>

#include "query_codec.h"

namespace apisign::detail {

// One variant of every kernel that has variants.
struct Kernels {
  std::string_view name;  // "portable", "avx", "avx512"
  Decoded (*decode)(char** in, const char* end, char** out,
                    bool watch_semicolon);
  // Zeros the vector registers this variant knows of that the calling
  // convention lets a function change (a copy or a decoder may leave secret
  // bytes there); WipeVectorRegisters (secret.h) says which.
  void (*clear_vector_registers)();
};

// The variant this process runs. Chosen once; never changes afterwards.
const Kernels& ActiveKernels();

// Texts shorter than this are decoded by the portable variant: on the
// short names and values of a request, a block step costs more than the
// word loop (measured in Sign: a third of its reading), and what a large
// text gains from blocks does not count on a small one.
inline constexpr size_t kBlockDecodingFrom = 4096;

// The variant that decodes a text of `size` bytes.
const Kernels& KernelsFor(size_t size);

// The variants, for tests and benchmarks that hold each against the
// reference; kAvxKernels and kAvx512Kernels in builds with the AVX-512
// decoder only, to be run where AvxSupported() and Avx512Supported() say.
extern const Kernels kPortableKernels;
extern const Kernels kAvxKernels;
extern const Kernels kAvx512Kernels;

// Zeros the vector registers of x86-64's baseline (xmm0-15, but on Win64
// xmm6-15, which come back as the caller had them); nothing on other
// processors.
void ClearVectorRegistersPortable();

// The AVX-512 decoder and the register clears of processors with AVX
// (ymm0-15) and AVX-512 (zmm0-31) (decode_avx512.cc), in builds that have
// them.
bool Avx512Supported();
bool AvxSupported();
Decoded DecodeInPlaceAvx512(char** in, const char* end, char** out,
                            bool watch_semicolon);
void ClearVectorRegistersAvx();
void ClearVectorRegistersAvx512();

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_KERNELS_H_
