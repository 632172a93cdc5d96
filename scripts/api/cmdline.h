// The command line: the tool's two options (-c names the query file, -v asks
// for the version), the help text, and the splitting of a Windows
// command-line text into words.
#ifndef API_CMDLINE_H_
#define API_CMDLINE_H_

#include <string>
#include <string_view>
#include <vector>

namespace api {

enum class ParseOutcome {
  kRun,    // the settings are as the words left them; start the run
  kHelp,   // print `message` on standard error, exit with status 0
  kError,  // print `message` on standard error, exit with status 2
};

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  std::string message;  // the help, or the error line and the help
};

// The help text for `program`: the usage heading and one entry per option,
// each line ending in a line feed.
std::string HelpText(std::string_view program);

// Parses `words` (the program name first, then the argument words) and
// writes the options' values into the two settings. Parsing stops at the
// first word that is not an option, at a lone "-", or after "--"; the last
// occurrence of an option wins. Prints nothing.
ParseResult ParseCommandLine(const std::vector<std::string>& words,
                             std::string& srcQueryFile, bool& runVersion);

// Splits a Windows command-line text (UTF-8) into words the way the C
// runtime does: blanks separate words outside double quotes, 2n backslashes
// before a quote give n backslashes and a quote that opens or closes a
// quoted stretch, 2n+1 give n backslashes and a literal quote, and "" inside
// a quoted stretch gives a quote and closes it. When the text holds no word
// at all, the result is `exe_path` alone, as the program name.
std::vector<std::string> SplitWindowsCommandLine(std::string_view text,
                                                 std::string_view exe_path);

}  // namespace api

#endif  // API_CMDLINE_H_
