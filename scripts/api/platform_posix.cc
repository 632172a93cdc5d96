// The platform layer on Linux and other POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "heap_posix.h"
#include "platform.h"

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

void StopHandler(int) {
  // Never runs: the stop signals are blocked while the wait lasts and taken
  // with sigwaitinfo. Installing it makes sure they are queued even when the
  // process started with them ignored.
}

// A stop signal that comes before the wait begins, while the result line
// may be blocked in a write to a reader that does not drain it: the run is
// done but for that line, so the process ends here, as the wait would end
// it. _exit is safe in a signal handler; nothing is left to flush.
void ExitAtOnce(int) { _exit(0); }

void SetHandler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int sig : kStopSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kStopSignals) sigaction(sig, &action, nullptr);
}

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : kStopSignals) sigaddset(&set, sig);
  return set;
}

}  // namespace

void Init() {
  // A closed pipe on standard output, or a file that would grow past the
  // file-size limit, must not kill the run; the write just fails and is
  // ignored.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  sigaction(SIGXFSZ, &ignore, nullptr);
  // The process's memory holds the secret in the clear: never leave it in
  // a core file.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
#if defined(__linux__)
  // Nor let another process of the same user attach to it or read its
  // memory (ptrace, /proc/PID/mem): only root still can.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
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

std::string_view OutOfMemoryText() { return std::strerror(ENOMEM); }

// A terminal outlives the tool: its lines stay readable there.
bool OwnConsole() { return false; }

FileData ReadFile(const std::string& path) {
  FileData result;
  auto fail = [&](std::string_view op, int code) {
    apisign::detail::SecretBytes().swap(result.data);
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
    capacity = static_cast<size_t>(st.st_size) + kReadRoom;
    ReadyHeap(capacity);
  }
  apisign::detail::SecretBytes& data = result.data;
  size_t used = 0;
  try {
    data.resize(capacity);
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
  } catch (const std::bad_alloc&) {
    close(fd);
    return fail("read", ENOMEM);
  }
  close(fd);  // A failure to close a file only read is of no consequence.
  data.resize(used);
  return result;
}

void WriteLine(Stream stream, std::initializer_list<std::string_view> parts) {
  // On the stack, so that a line still goes out when memory has run out.
  constexpr size_t kMaxParts = 16;
  iovec iov[kMaxParts];
  int count = 0;
  const int fd = stream == Stream::kOut ? STDOUT_FILENO : STDERR_FILENO;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (count == static_cast<int>(kMaxParts)) {  // no line has this many
      WriteAll(fd, iov, count);
      count = 0;
    }
    iov[count++] = {const_cast<char*>(part.data()), part.size()};
  }
  WriteAll(fd, iov, count);
}

void RegisterStopSignals() {
  const sigset_t set = StopSet();
  SetHandler(ExitAtOnce);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void WaitForStopSignal() {
  // Blocked first, then handled without ending the process: a signal that
  // comes in between stays pending and is taken below.
  const sigset_t set = StopSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  SetHandler(StopHandler);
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
