// Heap tuning for large query files (glibc only; -DAPI_NO_HEAP_TUNING builds
// without it, to measure). It still pays once the fields live in the file's
// own buffer: on the 2-core VM of BENCHMARKS.md, the same run in the same
// rounds took 0.278 s with it and 1.014 s without on the 64 MiB file, and
// 0.273 s against 0.740 s on the million-field file, nearly all of the
// difference the kernel faulting in 4 KiB pages. With everything in one
// heap, a block freed and not reused stays counted, so the run takes care
// that freed blocks are reused (see ReadQuery's fields, SigningString's
// token and the thread ReadyHeap starts): the million-field file peaks at
// 3.12 times its size with the tuning and 3.11 without, the 64 MiB file at
// 1.97 and 1.95.
#include "heap_posix.h"

#include "platform.h"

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
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#endif

namespace api::platform {

#if defined(API_HUGE_PAGE_HEAP) && defined(MADV_HUGEPAGE)
namespace {
void* Nothing(void*) { return nullptr; }
}  // namespace
#endif

// A large query file means several buffers about as large as the file,
// and every 4 KiB page of them is faulted in on first touch. Where page
// faults are costly, as in many virtual machines, that is most of the run:
// on the development machine 64 MiB take 0.4 to 0.6 s to fault in as 4 KiB
// pages, and 10 to 140 ms as 2 MiB transparent huge pages (the spread is
// the host's). So for a large file (4 MiB and up), malloc keeps everything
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
  // A thread started and ended before the run's large blocks: glibc keeps
  // its stack and thread-local block for the next thread, which then takes
  // nothing from the heap. Otherwise the writer thread of WriteLineWhile
  // left a small block right behind the signing string, and once that was
  // freed the written query string did not fit its place and went to fresh
  // memory: the 64 MiB file of bench/e2e.py peaked at 2.69 times its size
  // instead of 1.97.
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Nothing, nullptr) == 0) {
    pthread_join(thread, nullptr);
  }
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

void DropPages(void* block, size_t size) {
#if defined(API_HUGE_PAGE_HEAP)
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t misaligned = reinterpret_cast<uintptr_t>(block) % page;
  const size_t skip = misaligned == 0 ? 0 : page - misaligned;
  if (size > skip + page) {
    madvise(static_cast<char*>(block) + skip, (size - skip) / page * page,
            MADV_DONTNEED);
  }
#else
  (void)block;
  (void)size;
#endif
}

void ReleaseHeap() {
#if defined(API_HUGE_PAGE_HEAP)
  malloc_trim(0);
#endif
}

}  // namespace api::platform
