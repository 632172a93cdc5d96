/*
 * Holds one process-wide hook through which a block's pages are given back.
 */
#include "free_block.h"

#include <atomic>

namespace apisign::detail {
namespace {

std::atomic<PageRelease> page_release{nullptr};

}  // namespace

void SetPageRelease(PageRelease release) {
  page_release.store(release, std::memory_order_relaxed);
}

void ReleasePages(void* block, size_t size) {
  // Loaded once, so the pointer tested is the one called.
  if (const PageRelease release =
          page_release.load(std::memory_order_relaxed)) {
    release(block, size);
  }
}

}  // namespace apisign::detail
