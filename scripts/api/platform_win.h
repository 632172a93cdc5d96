// The Windows side of the platform layer, beyond platform.h: the text
// conversions it makes and the console-control handling behind
// RegisterStopSignals/WaitForStopSignal, open to the Windows tests.
#ifndef API_PLATFORM_WIN_H_
#define API_PLATFORM_WIN_H_

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <string>
#include <string_view>

namespace api::platform {

// UTF-8 bytes as UTF-16. Every byte that does not start a well-formed UTF-8
// sequence, or that ends one early, becomes one U+FFFD, and decoding goes on
// at the next byte. Overlong forms, encoded surrogates and values past
// U+10FFFF are not well formed. Used for console output.
std::wstring Utf8ToUtf16(std::string_view text);

// WTF-8 bytes as UTF-16: as Utf8ToUtf16, except that the 3-byte form of a
// surrogate (ED A0 80 to ED BF BF) stands for that code unit, so that every
// UTF-16 text, unpaired surrogates included, comes back from Utf16ToUtf8
// unchanged. A lead surrogate's form right before a trail surrogate's is not
// well formed (a pair has its 4-byte form). Used for file paths: NTFS names
// may hold unpaired surrogates.
std::wstring Wtf8ToUtf16(std::string_view text);

// UTF-16 as WTF-8 bytes: UTF-8, with each unpaired surrogate written in the
// 3-byte form of its value instead of as U+FFFD. Used for the command line,
// the executable's path and the system's messages; Wtf8ToUtf16 reverses it.
std::string Utf16ToUtf8(std::wstring_view text);

// The executable's full path (GetModuleFileNameW, however long it is).
std::wstring ExePath();

// What a console-control event passes into the stop queue.
enum class StopSignal : int { kNone, kInterrupt, kTerminate };

// Where a stop queue is in its life.
enum class StopPhase : int {
  kIdle,        // not registered: every event gets the system's default
  kRegistered,  // registered, the wait not begun: a stop event ends at once
  kWaiting,     // the wait has begun: the first stop event fills the slot
  kClosed,      // the wait took its signal: later events are dropped
};

// A stop queue with room for one signal. `ready` is a manual-reset event,
// set once the slot is filled. The process has one (ProcessStopQueue);
// tests make their own.
// `end_now`, when set, is what a stop event does before the wait has begun
// (the process's queue ends the process with status 0); tests set their own.
struct StopQueue {
  std::atomic<StopPhase> phase{StopPhase::kIdle};
  std::atomic<StopSignal> slot{StopSignal::kNone};
  HANDLE ready = nullptr;
  void (*end_now)() = nullptr;
};

// Empties the slot and registers the queue for stop events.
void RegisterStopQueue(StopQueue& queue);

// Begins the wait, blocks until the slot holds a signal, then closes the
// queue and returns that signal. For a registered queue only.
StopSignal WaitForStop(StopQueue& queue);

// Handles one console-control event for `queue`. While the queue is
// registered or closed:
//   CTRL_C_EVENT, CTRL_BREAK_EVENT: "interrupt" goes into the slot if it is
//     empty; returns TRUE at once.
//   CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT: "terminate"
//     goes into the slot if it is empty; then never returns, because
//     returning lets the system end the process. The main thread's wait
//     ends instead, and the process exits with status 0 by itself.
// Any other event, and every event while the queue is idle: FALSE, so the
// system's default handling follows. Putting a signal in never blocks; one
// that finds the slot full is dropped. A stop event that comes while the
// queue is registered but its wait has not begun (the result line may be
// blocked on a reader that does not drain it) also calls `end_now`.
BOOL HandleConsoleCtrl(StopQueue& queue, DWORD event);

// The process's stop queue, used by RegisterStopSignals/WaitForStopSignal.
// Its `end_now` ends the process at once with status 0.
StopQueue& ProcessStopQueue();

// The console-control handler Init installs for the life of the process:
// HandleConsoleCtrl for ProcessStopQueue.
BOOL WINAPI ConsoleCtrlHandler(DWORD event);

}  // namespace api::platform

#endif  // API_PLATFORM_WIN_H_
