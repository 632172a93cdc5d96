// The narrow layer between the tool and its operating system: argument
// words, reading a file whole, writing a line, waiting for a stop signal and
// the system's error texts. One implementation file per platform.
#ifndef API_PLATFORM_H_
#define API_PLATFORM_H_

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/secret.h"

namespace api::platform {

// Once, at start-up, before anything is written: the process-wide settings
// the tool runs with (signals, limits).
void Init();

// The program name followed by the argument words, as UTF-8 bytes. With no
// words at all, the program name is the executable's own path.
std::vector<std::string> CommandLineWords(int argc, char** argv);

// A whole file, or a failure text "open PATH: MESSAGE" / "read PATH: MESSAGE".
// The file may hold a secret: its bytes are wiped when they are freed.
struct FileData {
  apisign::detail::SecretBytes data;
  std::string err;
};

// Reads the file at `path` to its end (not by the size the file system
// reports, so pipes and other special files work too). Running out of
// memory is a "read" failure. The buffer for a file of a known size has
// room for kReadRoom bytes more, so that its end is seen without growing.
FileData ReadFile(const std::string& path);
inline constexpr size_t kReadRoom = 256;

enum class Stream { kOut, kErr };

// Writes the concatenated `parts` as one line with a single system call
// where the system allows. Failures, a closed pipe included, are ignored.
void WriteLine(Stream stream, std::initializer_list<std::string_view> parts);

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
