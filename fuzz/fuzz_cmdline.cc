// ParseCommandLine on any words (the input split at NUL bytes, the first
// word the program name): it ends in run, help or error; help and error
// messages end with the help for that program name; an error names what was
// wrong on its first line; and the settings it leaves do not depend on what
// they held before.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmdline.h"

namespace {

std::vector<std::string> Words(std::string_view in) {
  std::vector<std::string> words;
  if (in.empty()) return words;  // not even a program name
  size_t pos = 0;
  for (;;) {
    const size_t nul = in.find('\0', pos);
    if (nul == std::string_view::npos) {
      words.emplace_back(in.substr(pos));
      return words;
    }
    words.emplace_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }
}

bool IsWordOrValue(const std::vector<std::string>& words, std::string_view s) {
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == s) return true;
    const size_t eq = w.find('=');
    if (eq != std::string_view::npos && w.substr(eq + 1) == s) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> words = Words(fuzz::AsText(data, size));
  const std::string program = words.empty() ? std::string() : words[0];
  const std::string help = api::HelpText(program);
  FUZZ_CHECK(help.starts_with("Usage of " + program + ":\n") &&
             help.ends_with("\n"));

  std::string file_a = "api.txt";
  bool version_a = false;
  const api::ParseResult a = api::ParseCommandLine(words, file_a, version_a);
  std::string file_b = "\x01other";
  bool version_b = true;
  const api::ParseResult b = api::ParseCommandLine(words, file_b, version_b);

  FUZZ_CHECK(a.outcome == b.outcome && a.message == b.message);
  switch (a.outcome) {
    case api::ParseOutcome::kRun:
      FUZZ_CHECK(a.message.empty());
      // Set from the words, or left alone in both runs.
      FUZZ_CHECK(file_a == file_b ||
                 (file_a == "api.txt" && file_b == "\x01other"));
      FUZZ_CHECK(version_a == version_b || (!version_a && version_b));
      if (file_a == file_b) FUZZ_CHECK(IsWordOrValue(words, file_a));
      break;
    case api::ParseOutcome::kHelp:
      FUZZ_CHECK(a.message == help);
      break;
    case api::ParseOutcome::kError: {
      FUZZ_CHECK(a.message.size() > help.size() && a.message.ends_with(help));
      const std::string_view first =
          std::string_view(a.message).substr(0, a.message.size() - help.size());
      FUZZ_CHECK(first.ends_with('\n'));
      FUZZ_CHECK(first.starts_with("bad flag syntax: -") ||
                 first.starts_with("flag provided but not defined: -") ||
                 first.starts_with("flag needs an argument: -") ||
                 first.starts_with("invalid boolean value \""));
      break;
    }
    default:
      FUZZ_CHECK(false && "an outcome outside run, help and error");
  }
  return 0;
}
