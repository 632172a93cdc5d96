// The parent's own program named api. Built without a build type, so its
// asserts are on: NDEBUG coming from elsewhere is a fault.
#include <cassert>
#include <cstdio>

#ifdef NDEBUG
#error "NDEBUG is defined in the parent's build"
#endif

int main() {
  int asserts_on = 0;
  assert((asserts_on = 1) != 0);
  std::puts(asserts_on ? "parent api: asserts on" : "parent api: asserts off");
  return asserts_on ? 0 : 1;
}
