// The benchmark program's replacement of the global operator new and
// delete: malloc and free, with a count of the blocks each thread takes.
#include "allocations.h"

#include <cstdlib>
#include <new>

namespace {

thread_local size_t t_allocations = 0;

}  // namespace

namespace bench {

size_t AllocationsSoFar() { return t_allocations; }

}  // namespace bench

void* operator new(std::size_t size) {
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }
