// Heap tuning for large query files, glibc only (-DAPI_NO_HEAP_TUNING
// builds without it, to measure): one heap, grown once and advised for
// huge pages, so that the run's large buffers are faulted in cheaply and
// freed ones reused.
#include "heap_posix.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(API_NO_HEAP_TUNING)
#if !defined(__has_feature)
#define API_HUGE_PAGE_HEAP 1
#elif !__has_feature(address_sanitizer) && !__has_feature(memory_sanitizer)
#define API_HUGE_PAGE_HEAP 1
#endif
#endif
#if defined(API_HUGE_PAGE_HEAP)
#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace api::platform {

// A large query file means several buffers about as large as the file,
// and every 4 KiB page of them is faulted in on first touch. Where page
// faults are costly, as in many virtual machines, that is most of the run,
// and 2 MiB transparent huge pages cost far less to fault in than 4 KiB
// ones. So for a large file (4 MiB and up), malloc keeps everything
// in its one heap (no mappings of their own for large blocks, nothing
// trimmed while the run goes on, so freed memory is reused rather than
// faulted in afresh), and the heap grows once, up front, by a stretch
// several times the file's size that is advised for huge pages. None of it
// is touched here: memory is committed only as the run uses it, and
// ReleaseHeap hands it back before the final wait. Without huge pages
// (disabled, or none free) the run is as before, only with more of the heap
// reused.
void ReadyHeap(size_t file_size) {
#if defined(API_HUGE_PAGE_HEAP) && defined(MADV_HUGEPAGE)
  constexpr size_t kLargeFile = size_t{4} << 20;
  constexpr size_t kHugePage = size_t{2} << 20;
  constexpr size_t kMaxStretch = size_t{1} << 30;  // below mallopt's int range
  static bool ready = false;
  if (ready || file_size < kLargeFile) return;
  ready = true;
  const size_t stretch =
      file_size > kMaxStretch / 16 ? kMaxStretch : 16 * file_size;
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(stretch + stretch / 2));
  auto* const block = static_cast<char*>(malloc(stretch));
  if (block == nullptr) return;
  // The whole huge pages inside the block.
  const size_t past = reinterpret_cast<uintptr_t>(block) % kHugePage;
  const size_t skip = past == 0 ? 0 : kHugePage - past;
  if (stretch > skip + kHugePage) {
    const size_t length = (stretch - skip) / kHugePage * kHugePage;
    madvise(block + skip, length, MADV_HUGEPAGE);
  }
  free(block);  // back into the heap's top, which stays put
#else
  (void)file_size;
#endif
}

void ReleaseHeap() {
#if defined(API_HUGE_PAGE_HEAP)
  malloc_trim(0);
#endif
}

}  // namespace api::platform
