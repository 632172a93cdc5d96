// Starts a program with an exact UTF-16 command line and exits with its exit
// status. Both arguments are UTF-16 code units written as four hex digits
// each, so any text, unpaired surrogates included, gets through an ASCII
// argument list:
//
//   launch.exe PROGRAM_HEX COMMAND_LINE_HEX [FLAGS_HEX]
//
// The program inherits the standard handles and the console. With
// FLAGS_HEX, CreateProcessW's creation flags in hex (8000000 is
// CREATE_NO_WINDOW), it inherits no handles and takes the standard handles
// of the console those flags give it. Status 125 and a line on standard
// error when the program cannot be started.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool FromHex(const char* hex, std::wstring& out) {
  out.clear();
  std::string text(hex);
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    unsigned long unit = 0;
    for (size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      unsigned digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return false;
      }
      unit = unit * 16 + digit;
    }
    out.push_back(static_cast<wchar_t>(unit));
  }
  return true;
}

int Fail(const char* what) {
  std::fprintf(stderr, "launch: %s (error %lu)\n", what, GetLastError());
  return 125;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring program, line;
  char* flags_end = nullptr;
  const DWORD flags = argc == 4 ? std::strtoul(argv[3], &flags_end, 16) : 0;
  if ((argc != 3 && argc != 4) || !FromHex(argv[1], program) ||
      !FromHex(argv[2], line) || (argc == 4 && *flags_end != '\0')) {
    std::fprintf(stderr,
                 "usage: launch PROGRAM_HEX COMMAND_LINE_HEX [FLAGS_HEX]\n");
    return 125;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (argc == 3) {
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, so it gets a copy.
  std::wstring writable = line;
  if (!CreateProcessW(program.c_str(), writable.data(), nullptr, nullptr,
                      argc == 3, flags, nullptr, nullptr, &si, &pi)) {
    return Fail("cannot start the program");
  }
  CloseHandle(pi.hThread);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 125;
  if (!GetExitCodeProcess(pi.hProcess, &status)) return Fail("no exit status");
  CloseHandle(pi.hProcess);
  return static_cast<int>(status);
}
