// The kernels that find the secrets' value parts in a source text
// (SecretValueSpans in source.h), by name, so that tests, benchmarks and
// fuzzers can run each one against the plain walks.
#ifndef API_SECRET_SCAN_H_
#define API_SECRET_SCAN_H_

#include <string_view>
#include <vector>

#include "source.h"

namespace api::scan {

enum class Kernel {
  kWide,  // 64-byte blocks with AVX-512BW (x86-64, where the processor has it)
  kSse2,  // 64-byte blocks with SSE2 (every x86-64)
  kPlain  // memchr from one "&" or "=" to the next (every processor)
};

// Whether `kernel` runs here.
bool Supported(Kernel kernel);

// SecretValueSpans with `kernel`, which must be supported.
std::vector<Span> SecretValueSpans(std::string_view source, Kernel kernel);

}  // namespace api::scan

#endif  // API_SECRET_SCAN_H_
