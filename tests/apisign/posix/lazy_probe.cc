// A shared library of one function for secret_memory_test.cc, linked to bind
// its calls on first use: once the library is loaded, the first call of
// apisign_test_lazy_probe calls getpid through the dynamic linker's
// binding, which saves the vector registers on the stack first.
#include <unistd.h>

extern "C" __attribute__((visibility("default"))) int
apisign_test_lazy_probe() {
  return static_cast<int>(getpid());
}
