// Heap blocks counted in the benchmark program: its own operator new
// (allocations.cc) counts every block a thread takes, so that a benchmark
// can report how many a call takes.
#ifndef APISIGN_BENCH_ALLOCATIONS_H_
#define APISIGN_BENCH_ALLOCATIONS_H_

#include <cstddef>

namespace bench {

// How many blocks this thread has taken through operator new so far.
size_t AllocationsSoFar();

}  // namespace bench

#endif  // APISIGN_BENCH_ALLOCATIONS_H_
