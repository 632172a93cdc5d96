// The platform layer on Windows. Text crosses the system boundary as UTF-16
// and is UTF-8 everywhere else; output goes out with WriteFile (raw bytes) or
// WriteConsoleW (a console), so the C runtime's text mode never touches it.
#include "platform_win.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cmdline.h"
#include "platform.h"

namespace api::platform {
namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// The most one ReadFile/WriteFile call is asked to move.
constexpr DWORD kMaxIo = 1u << 30;

// The most UTF-16 units one WriteConsoleW call is given: consoles have
// refused much larger writes for want of buffer memory.
constexpr size_t kMaxConsoleWrite = 8192;

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// UTF-16 units in a buffer of fixed size, for lines that must go out
// without allocating. Units past its room are dropped; a line of n bytes
// never needs more than n units.
template <size_t N>
struct FixedWide {
  wchar_t units[N];
  size_t size = 0;
  void push_back(wchar_t u) {
    if (size < N) units[size++] = u;
  }
};

template <typename Out>
void AppendUtf16(Out& out, uint32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<wchar_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
  }
}

HANDLE StdHandle(Stream stream) {
  return GetStdHandle(stream == Stream::kOut ? STD_OUTPUT_HANDLE
                                             : STD_ERROR_HANDLE);
}

void WriteToConsole(HANDLE h, std::wstring_view text) {
  size_t at = 0;
  while (at < text.size()) {
    size_t n = std::min(text.size() - at, kMaxConsoleWrite);
    // Keep a surrogate pair within one call.
    if (n < text.size() - at && text[at + n - 1] >= 0xD800 &&
        text[at + n - 1] <= 0xDBFF) {
      --n;
    }
    DWORD written = 0;
    if (!WriteConsoleW(h, text.data() + at, static_cast<DWORD>(n), &written,
                       nullptr) ||
        written == 0) {
      return;
    }
    at += written;
  }
}

void WriteToFile(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD n = static_cast<DWORD>(std::min<size_t>(bytes.size(), kMaxIo));
    DWORD written = 0;
    if (!::WriteFile(h, bytes.data(), n, &written, nullptr) || written == 0) {
      return;  // A closed pipe, a full disk: nothing more to do.
    }
    bytes.remove_prefix(written);
  }
}

// Blocks the calling thread for good.
[[noreturn]] void BlockForever() {
  for (;;) Sleep(INFINITE);
}

}  // namespace

namespace {

bool IsLeadSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsTrailSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Whether text[i..] starts with the 3-byte form of a trail surrogate.
bool StartsWithTrailForm(std::string_view text, size_t i) {
  return i + 3 <= text.size() && static_cast<unsigned char>(text[i]) == 0xED &&
         static_cast<unsigned char>(text[i + 1]) >= 0xB0 &&
         static_cast<unsigned char>(text[i + 1]) <= 0xBF &&
         IsContinuation(static_cast<unsigned char>(text[i + 2]));
}

// UTF-8, or with `wtf8` its generalisation WTF-8, as UTF-16 appended to
// `out`. See the header.
template <typename Out>
void Decode(std::string_view text, bool wtf8, Out& out) {
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<wchar_t>(b0));
      ++i;
      continue;
    }
    // The length of the sequence b0 starts, and the range its second byte
    // must fall in (narrower than 80..BF where that rules out overlong
    // forms, surrogates unless `wtf8`, and values past U+10FFFF).
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED && !wtf8) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n;
    if (ok) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      ok = b1 >= lo && b1 <= hi;
      for (size_t k = 2; ok && k < len; ++k) {
        ok = IsContinuation(static_cast<unsigned char>(text[i + k]));
      }
    }
    uint32_t cp = 0;
    if (ok) {
      cp = b0 & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      }
      // A pair has a 4-byte form of its own; written as two halves it
      // would name the same text as that form.
      if (IsLeadSurrogate(cp) && StartsWithTrailForm(text, i + len)) {
        ok = false;
      }
    }
    if (!ok) {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    AppendUtf16(out, cp);
    i += len;
  }
}

std::wstring DecodeToString(std::string_view text, bool wtf8) {
  std::wstring out;
  out.reserve(text.size());
  Decode(text, wtf8, out);
  return out;
}

}  // namespace

std::wstring Utf8ToUtf16(std::string_view text) {
  return DecodeToString(text, false);
}

std::wstring Wtf8ToUtf16(std::string_view text) {
  return DecodeToString(text, true);
}

std::string Utf16ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = static_cast<uint16_t>(text[i]);
    if (IsLeadSurrogate(cp) && i + 1 < text.size() &&
        IsTrailSurrogate(static_cast<uint16_t>(text[i + 1]))) {
      cp = 0x10000 + ((cp - 0xD800) << 10) +
           (static_cast<uint16_t>(text[i + 1]) - 0xDC00u);
      ++i;
    }
    // An unpaired surrogate takes the 3-byte form of its value, as any
    // other code unit of the first plane does.
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::wstring ExePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(),
                                       static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result that fills the buffer was cut short: try a bigger one.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= (1u << 20)) return {};  // no real path is this long
    path.resize(path.size() * 2);
  }
}

void RegisterStopQueue(StopQueue& queue) {
  if (queue.ready == nullptr) {
    queue.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  } else {
    ResetEvent(queue.ready);
  }
  queue.slot.store(StopSignal::kNone);
  queue.phase.store(StopPhase::kRegistered);  // publishes `ready` too
}

StopSignal WaitForStop(StopQueue& queue) {
  StopPhase registered = StopPhase::kRegistered;
  queue.phase.compare_exchange_strong(registered, StopPhase::kWaiting);
  for (;;) {
    if (queue.ready != nullptr) {
      WaitForSingleObject(queue.ready, INFINITE);
    } else {
      Sleep(10);  // no event could be made: look at the slot now and then
    }
    const StopSignal taken = queue.slot.load();
    if (taken != StopSignal::kNone) {
      // The slot stays full, so what comes after is dropped.
      queue.phase.store(StopPhase::kClosed);
      return taken;
    }
  }
}

BOOL HandleConsoleCtrl(StopQueue& queue, DWORD event) {
  StopSignal signal;
  bool returns;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      signal = StopSignal::kInterrupt;
      returns = true;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      signal = StopSignal::kTerminate;
      returns = false;
      break;
    default:
      return FALSE;
  }
  // Before the run registers its queue, the system's default applies: the
  // tool ends as any console program does. Once the wait has taken its
  // signal, the process is on its way out with status 0, and a later event
  // must not end it with another status first: those are dropped.
  if (queue.phase.load() == StopPhase::kIdle) return FALSE;
  StopSignal empty = StopSignal::kNone;
  if (queue.slot.compare_exchange_strong(empty, signal) &&
      queue.ready != nullptr) {
    SetEvent(queue.ready);
  }
  if (queue.phase.load() == StopPhase::kRegistered && queue.end_now != nullptr)
    queue.end_now();
  if (!returns) BlockForever();
  return TRUE;
}

// Ends the process with status 0 from the handler's thread while the main
// thread may be blocked in a write. TerminateProcess takes no lock that the
// blocked thread could hold, as ExitProcess's clean-up might.
void EndProcessNow() { TerminateProcess(GetCurrentProcess(), 0); }

StopQueue& ProcessStopQueue() {
  // Never destroyed: a handler thread may still use it while the process
  // exits.
  static StopQueue* const queue = [] {
    auto* q = new StopQueue;
    q->end_now = EndProcessNow;
    return q;
  }();
  return *queue;
}

BOOL WINAPI ConsoleCtrlHandler(DWORD event) {
  return HandleConsoleCtrl(ProcessStopQueue(), event);
}

void Init() {
  ProcessStopQueue();
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  // Made now, while memory is there: the line that says memory ran out
  // must not need any.
  OutOfMemoryText();
}

std::vector<std::string> CommandLineWords(int, char**) {
  // The C runtime's argv is in the ANSI code page; the UTF-16 command line
  // holds every character as typed.
  const wchar_t* line = GetCommandLineW();
  const std::string text = Utf16ToUtf8(line != nullptr ? line : L"");
  std::string exe = Utf16ToUtf8(ExePath());
  if (exe.empty()) exe = "api";
  return SplitWindowsCommandLine(text, exe);
}

std::string ErrorText(int code) {
  const auto error = static_cast<DWORD>(code);
  std::wstring message;
  for (const DWORD lang :
       {static_cast<DWORD>(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US)),
        static_cast<DWORD>(0)}) {
    wchar_t* buffer = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
            FORMAT_MESSAGE_ALLOCATE_BUFFER,
        nullptr, error, lang, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n > 0 && buffer != nullptr) message.assign(buffer, n);
    if (buffer != nullptr) LocalFree(buffer);
    while (!message.empty() &&
           (message.back() == L'\r' || message.back() == L'\n')) {
      message.pop_back();
    }
    if (!message.empty()) return Utf16ToUtf8(message);
  }
  return "winapi error #" + std::to_string(error);
}

std::string_view OutOfMemoryText() {
  static const std::string text = ErrorText(ERROR_NOT_ENOUGH_MEMORY);
  return text;
}

bool OwnConsole() {
  // Output that goes elsewhere leaves nothing in the window to read, and a
  // console without a window (CREATE_NO_WINDOW) shows nothing to anyone.
  DWORD mode = 0;
  const HANDLE out = StdHandle(Stream::kOut);
  if (out == nullptr || out == INVALID_HANDLE_VALUE ||
      !GetConsoleMode(out, &mode) || GetConsoleWindow() == nullptr) {
    return false;
  }
  // The list holds every process attached to the console: the shell or the
  // program that shares it with the tool is among them. Asked for room for
  // two, it still gives the whole count.
  DWORD processes[2];
  return GetConsoleProcessList(processes, 2) == 1;
}

FileData ReadFile(const std::string& path) {
  FileData result;
  auto fail = [&](std::string_view op, DWORD code) {
    apisign::detail::SecretBytes().swap(result.data);
    // Memory's text is ready made: formatting it could need memory.
    result.err.append(op).append(" ").append(path).append(": ");
    if (code == ERROR_NOT_ENOUGH_MEMORY) {
      result.err.append(OutOfMemoryText());
    } else {
      result.err.append(ErrorText(static_cast<int>(code)));
    }
    return std::move(result);
  };
  if (path.empty()) return fail("open", ERROR_FILE_NOT_FOUND);
  // A NUL would end the name early and open some other file.
  if (path.find('\0') != std::string::npos)
    return fail("open", ERROR_INVALID_NAME);

  const std::wstring wide = Wtf8ToUtf16(path);
  const HANDLE h =
      CreateFileW(wide.c_str(), GENERIC_READ,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open", GetLastError());

  // The size the file system reports is only a first guess for the buffer:
  // the file is read to its end, so pipes and growing files work too.
  size_t capacity = 64 * 1024;
  LARGE_INTEGER size{};
  if (GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) &&
      size.QuadPart > 0 &&
      static_cast<unsigned long long>(size.QuadPart) < SIZE_MAX / 2) {
    capacity = static_cast<size_t>(size.QuadPart) + kReadRoom;
  }
  apisign::detail::SecretBytes& data = result.data;
  size_t used = 0;
  try {
    data.resize(capacity);
    for (;;) {
      if (used == data.size()) data.resize(data.size() * 2);
      const DWORD want =
          static_cast<DWORD>(std::min<size_t>(data.size() - used, kMaxIo));
      DWORD got = 0;
      if (!::ReadFile(h, data.data() + used, want, &got, nullptr)) {
        const DWORD code = GetLastError();
        // The writer closed its end of a pipe: that is the end of the data.
        if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) break;
        CloseHandle(h);
        return fail("read", code);
      }
      if (got == 0) break;
      used += got;
    }
  } catch (const std::bad_alloc&) {
    CloseHandle(h);
    return fail("read", ERROR_NOT_ENOUGH_MEMORY);
  }
  CloseHandle(h);  // A failure to close a file only read is of no consequence.
  data.resize(used);
  return result;
}

void WriteLine(Stream stream, std::initializer_list<std::string_view> parts) {
  const HANDLE h = StdHandle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // A short line (every failure line, the one that says memory ran out
  // among them) is put together and converted on the stack, so that it
  // still goes out when memory has run out.
  constexpr size_t kShortLine = 1024;
  size_t total = 0;
  for (std::string_view part : parts) total += part.size();
  char short_line[kShortLine];
  std::string long_line;
  std::string_view line;
  if (total <= kShortLine) {
    size_t at = 0;
    for (std::string_view part : parts) {
      std::memcpy(short_line + at, part.data(), part.size());
      at += part.size();
    }
    line = std::string_view(short_line, total);
  } else {
    long_line.reserve(total);
    for (std::string_view part : parts) long_line.append(part);
    line = long_line;
  }

  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) {
    WriteToFile(h, line);
  } else if (total <= kShortLine) {
    FixedWide<kShortLine> wide;
    Decode(line, false, wide);
    WriteToConsole(h, std::wstring_view(wide.units, wide.size));
  } else {
    WriteToConsole(h, Utf8ToUtf16(line));
  }
}

void RegisterStopSignals() {
  // A process started with Ctrl+C ignored (a new process group) gets it
  // back for the wait, as the handler is what ends it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  RegisterStopQueue(ProcessStopQueue());
}

void WaitForStopSignal() { WaitForStop(ProcessStopQueue()); }

}  // namespace api::platform
