#include "secret.h"

#include <cstring>

#include "kernels.h"

namespace apisign::detail {

void Wipe(void* p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
#if defined(__GNUC__)
  // The memory counts as read after the memset, so the stores stay.
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
#endif
}

void WipeVectorRegisters() { detail::ActiveKernels().clear_vector_registers(); }

}  // namespace apisign::detail
