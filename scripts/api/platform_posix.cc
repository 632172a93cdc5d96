// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "platform.h"

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(API_NO_HEAP_TUNING)
#if !defined(__has_feature)
#define API_HUGE_PAGE_HEAP 1
#elif !__has_feature(address_sanitizer) && !__has_feature(memory_sanitizer)
#define API_HUGE_PAGE_HEAP 1
#endif
#endif
#if defined(API_HUGE_PAGE_HEAP)
#include <malloc.h>
#include <sys/mman.h>
#endif

namespace api::platform {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGQUIT};

// Writes all of iov, going on after partial writes and interruptions.
// Normally that is one writev call.
void WriteAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    const ssize_t n = writev(fd, iov, count < IOV_MAX ? count : IOV_MAX);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      }
      return;  // A broken pipe, a full disk: nothing more to do.
    }
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
}

// Readies the heap for the run on a file of `file_size` bytes (glibc only).
//
// A large query file means millions of small allocations and several
// buffers about as large as the file, and every 4 KiB page of them is
// faulted in on first touch. Where page faults are costly, as in many
// virtual machines, that is most of the run: on the development machine
// (a 2-core VM) 64 MiB take 0.4 to 0.6 s to fault in as 4 KiB pages, and
// 10 to 140 ms as 2 MiB transparent huge pages (the spread is the host's).
// So for a large file (4 MiB and up), malloc keeps everything in
// its one heap (no mappings of their own for large blocks, nothing trimmed
// while the run goes on, so freed memory is reused rather than faulted in
// afresh), and the heap grows once, up front, by a stretch several times
// the file's size that is advised for huge pages. None of it is touched
// here: memory is committed only as the run uses it, and ReleaseHeap hands
// it back before the final wait. Without huge pages (disabled, or none
// free) the run is as before, only with more of the heap reused.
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

// Hands the heap's free memory back to the system (see ReadyHeap).
void ReleaseHeap() {
#if defined(API_HUGE_PAGE_HEAP)
  malloc_trim(0);
#endif
}

void StopHandler(int) {
  // Never runs: the stop signals are blocked while registered and taken
  // with sigwaitinfo. Installing it makes sure they are queued even when the
  // process started with them ignored.
}

}  // namespace

void Init() {
  // A closed pipe on standard output must not kill the run; the write just
  // fails and is ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

std::vector<std::string> CommandLineWords(int argc, char** argv) {
  std::vector<std::string> words;
  if (argc <= 0 || argv == nullptr) {
    // Started with no argument words at all, not even a program name: name
    // the program by its executable's path, so the help still says what ran.
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    words.emplace_back(n > 0 ? std::string(path, static_cast<size_t>(n))
                             : "api");
    return words;
  }
  words.reserve(argc > 0 ? static_cast<size_t>(argc) : 0);
  for (int i = 0; i < argc; ++i) words.emplace_back(argv[i]);
  return words;
}

std::string ErrorText(int code) { return std::strerror(code); }

FileData ReadFile(const std::string& path) {
  FileData result;
  auto fail = [&](std::string_view op, int code) {
    result.data.clear();
    result.data.shrink_to_fit();
    result.err.append(op).append(" ").append(path).append(": ").append(
        ErrorText(code));
    return std::move(result);
  };
  if (path.empty()) return fail("open", ENOENT);
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail("open", errno);

  // The size the file system reports is only a first guess for the buffer:
  // the file is read to its end, so pipes and growing files work too.
  size_t capacity = size_t{64} * 1024;
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<size_t>(st.st_size) + 1;
    ReadyHeap(capacity);
  }
  std::string& data = result.data;
  data.resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    const ssize_t n = read(fd, data.data() + used, data.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(fd);
      return fail("read", code);
    }
    used += static_cast<size_t>(n);
  }
  close(fd);  // A failure to close a file only read is of no consequence.
  data.resize(used);
  return result;
}

void WriteLine(Stream stream, std::initializer_list<std::string_view> parts) {
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty())
      iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  WriteAll(stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO, iov.data(),
           static_cast<int>(iov.size()));
}

void RegisterStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = StopHandler;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
}

void WaitForStopSignal() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  ReleaseHeap();  // nothing of the run is left to need it
  // The kernel's pending set is the one-slot queue: the first signal taken
  // ends the wait, and any that follow stay pending and are never acted on.
  while (sigwaitinfo(&set, nullptr) < 0) {
  }
  // Back to the default actions, but still blocked: the process is on its
  // way out, and a second or third signal of a burst must not kill it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : kStopSignals) sigaction(sig, &dfl, nullptr);
}

}  // namespace api::platform
