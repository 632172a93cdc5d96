// The narrow layer between the tool and its operating system: argument
// words, reading a file whole, writing a line (also beside other work),
// waiting for a stop signal and the system's error texts. One
// implementation file per platform.
#ifndef API_PLATFORM_H_
#define API_PLATFORM_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api::platform {

// Once, at start-up, before anything is written.
void Init();

// The program name followed by the argument words, as UTF-8 bytes. With no
// words at all, the program name is the executable's own path.
std::vector<std::string> CommandLineWords(int argc, char** argv);

// A whole file, or a failure text "open PATH: MESSAGE" / "read PATH: MESSAGE".
struct FileData {
  std::string data;
  std::string err;
};

// Reads the file at `path` to its end (not by the size the file system
// reports, so pipes and other special files work too). Running out of
// memory is a "read" failure.
FileData ReadFile(const std::string& path);

enum class Stream { kOut, kErr };

// Writes the concatenated `parts` as one line with a single system call
// where the system allows. Failures, a closed pipe included, are ignored.
void WriteLine(Stream stream, std::initializer_list<std::string_view> parts);

// Gives back to the system the memory pages that lie wholly inside
// [block, block + size), a large block about to be freed because the run
// outgrew it (its contents are lost). Where the heap keeps freed memory
// counted (the POSIX layer's one heap for large files), an outgrown block
// would otherwise stay counted while nothing of its size comes to reuse
// it; where large blocks go back to the system as they are freed, nothing.
void DropPages(void* block, size_t size);

// Frees the block of `v`, its pages given back first when `give_back`
// says so.
template <typename T>
void FreeVector(std::vector<T>& v, bool give_back) {
  if (give_back) DropPages(v.data(), v.capacity() * sizeof(T));
  std::vector<T>().swap(v);
}

// Runs `beside` on a second thread while `here` runs on this one, and
// returns once both are done; one after the other when no thread can be
// started. The second thread takes no signals. What either throws is
// thrown here (with a thread, once both are done, `here`'s first).
void RunBeside(const std::function<void()>& beside,
               const std::function<void()>& here);

// Shared by the implementations of RunBeside: start(run) starts run() on a
// second thread and says whether it did, join() waits for that thread.
template <typename Start, typename Join>
void RunBesideWith(const std::function<void()>& beside,
                   const std::function<void()>& here, Start start, Join join) {
  std::exception_ptr failed;  // what `beside` threw, kept for this thread
  const auto run = [&beside, &failed] {
    try {
      beside();
    } catch (...) {
      failed = std::current_exception();
    }
  };
  if (!start(run)) {
    beside();
    here();
    return;
  }
  try {
    here();
  } catch (...) {
    join();
    throw;
  }
  join();
  if (failed) std::rethrow_exception(failed);
}

// Writes a line as WriteLine does, from a second thread, while `work` runs
// on this one, and returns once both are done: a long line then costs the
// run only the time its reader takes beyond the work's. A line shorter than
// kShortLine is written first: a thread would cost more than it saves.
// What `work` throws is thrown here, after the line is out.
inline constexpr size_t kShortLine = size_t{64} << 10;
inline void WriteLineWhile(Stream stream,
                           std::initializer_list<std::string_view> parts,
                           const std::function<void()>& work) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  if (size < kShortLine) {
    WriteLine(stream, parts);
    work();
    return;
  }
  // The writer takes the line through one reference, which std::function
  // keeps in itself: nothing is taken from the heap, where a small block
  // left behind the signing string would keep the written query string
  // from taking its place once it is freed.
  const std::pair<Stream, std::initializer_list<std::string_view>> line = {
      stream, parts};
  RunBeside([&line] { WriteLine(line.first, line.second); }, work);
}

// Makes a stop queue with room for one signal and registers it for
// interrupt, terminate and quit. A signal that arrives from here on never
// gets the system's default handling: until WaitForStopSignal begins (a
// line may still be blocked on a reader that does not drain it), it ends
// the process at once with status 0; after that it ends the wait.
void RegisterStopSignals();

// Blocks until a registered stop signal has arrived, then unregisters.
// Signals that arrive after the first are dropped: they never end the
// process while it unwinds and exits.
void WaitForStopSignal();

// The system's message for an error code.
std::string ErrorText(int code);

// The system's message for running out of memory.
std::string_view OutOfMemoryText();

// Whether standard output shows in a console window opened for this process
// alone, one that closes when the process ends: on Windows, a console with a
// window whose process list holds this process only, as when the tool is
// started by a double-click. False for a console shared with the program
// that started the tool (cmd, PowerShell, a script), a console without a
// window, output redirected to a file or a pipe, and on POSIX systems.
bool OwnConsole();

}  // namespace api::platform

#endif  // API_PLATFORM_H_
