// Heap tuning for large query files on glibc: one heap grown up front and
// advised for huge pages, so that the run's memory is faulted in cheaply,
// and freed blocks reused. Elsewhere (other C libraries, sanitizer builds)
// both calls do nothing.
#ifndef API_HEAP_POSIX_H_
#define API_HEAP_POSIX_H_

#include <cstddef>

namespace api::platform {

// Readies the heap for a run on a file of `file_size` bytes. Once a run.
void ReadyHeap(size_t file_size);

// Hands the heap's free memory back to the system.
void ReleaseHeap();

}  // namespace api::platform

#endif  // API_HEAP_POSIX_H_
