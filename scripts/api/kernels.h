// The one place where the instruction-set variants of the byte kernels are
// chosen: once per process, on first use, the best variant the build has
// and the processor runs. A build with API_SIMD off has the portable
// variant only.
#ifndef APISIGN_KERNELS_H_
#define APISIGN_KERNELS_H_

#include <string_view>

#include "query_codec.h"

namespace apisign::codec {

// One variant of every kernel that has variants.
struct Kernels {
  std::string_view name;  // "portable", "avx512"
  Decoded (*decode)(char** in, const char* end, char** out,
                    bool watch_semicolon);
};

// The variant this process runs. Chosen once; never changes afterwards.
const Kernels& ActiveKernels();

// The AVX-512 decoder (decode_avx512.cc), in builds that have it.
bool Avx512Supported();
Decoded DecodeInPlaceAvx512(char** in, const char* end, char** out,
                            bool watch_semicolon);

}  // namespace apisign::codec

#endif  // APISIGN_KERNELS_H_
