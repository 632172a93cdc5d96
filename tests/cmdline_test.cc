/*
 * Checks the command-line code from the outside: the help text, the parsing of ready-split words
 * into settings, and the splitting of a raw Windows command line into such words. Parsing and
 * splitting are each driven by a table of cases and one loop. The help text is written out in full
 * as kHelp, which then also serves to check what parsing answers to a help request or a mistake.
 */
#include "cmdline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace api {
namespace {

const std::string kHelp =
    "Usage of prog:\n"
    "  -c string\n"
    "    \tsrc query file [start_time=1724774400000&end_time=1724860799999"
    "&channel=0&t=1724844092298&secret=3a4f1f24efa7575205964ddb84a89a72]"
    " (default \"api.txt\")\n"
    "  -v\trun version\n";

TEST(HelpText, ListsBothOptionsWithTheProgramNameAsGiven) {
  EXPECT_EQ(HelpText("prog"), kHelp);
  // 27 is the whole first line: 9 for "Usage of ", 16 for the path, then the colon and the line
  // feed.
  EXPECT_EQ(HelpText("C:\\tools\\api.exe").substr(0, 27),
            "Usage of C:\\tools\\api.exe:\n");
  EXPECT_EQ(HelpText("").substr(0, 10), "Usage of :");
}

struct ParseCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  std::string file;     // srcQueryFile afterwards, when the run starts
  bool version;         // runVersion afterwards, when the run starts
  std::string message;  // the first line of the message otherwise
};

// Words are taken from left to right, and the first help request or mistake settles the outcome:
// "--h -x" is help, "-x -h" an error about -x. Among valid settings of one option the last wins.
// -v takes a value only when it is attached with "=".
TEST(ParseCommandLine, SettingsHelpAndErrors) {
  const auto kRun = ParseOutcome::kRun;
  const auto kHelpOut = ParseOutcome::kHelp;
  const auto kError = ParseOutcome::kError;
  const ParseCase cases[] = {
      {{}, kRun, "api.txt", false, ""},
      {{"-c", "q.txt"}, kRun, "q.txt", false, ""},
      {{"--c", "q.txt"}, kRun, "q.txt", false, ""},
      {{"-c=q.txt"}, kRun, "q.txt", false, ""},
      {{"-c=a=b"}, kRun, "a=b", false, ""},
      {{"-c="}, kRun, "", false, ""},
      {{"-c", ""}, kRun, "", false, ""},
      // -c takes the next word whatever it is.
      {{"-c", "-v"}, kRun, "-v", false, ""},
      {{"-c", "-h"}, kRun, "-h", false, ""},
      {{"-c", "--"}, kRun, "--", false, ""},
      {{"-c", "a", "-c", "b"}, kRun, "b", false, ""},
      {{"-v"}, kRun, "api.txt", true, ""},
      {{"--v", "false"}, kRun, "api.txt", true, ""},  // "false" ends parsing
      {{"-v=false"}, kRun, "api.txt", false, ""},
      {{"-v=0", "-v"}, kRun, "api.txt", true, ""},
      {{"-v", "-v=F"}, kRun, "api.txt", false, ""},
      {{"-v=T"}, kRun, "api.txt", true, ""},
      {{"-v=True"}, kRun, "api.txt", true, ""},
      {{"-v=FALSE"}, kRun, "api.txt", false, ""},
      // Parsing ends at a non-option word, a lone "-" or "--".
      {{"file", "-x"}, kRun, "api.txt", false, ""},
      {{"-", "-x"}, kRun, "api.txt", false, ""},
      {{"", "-x"}, kRun, "api.txt", false, ""},
      {{"--", "-x"}, kRun, "api.txt", false, ""},
      {{"-v", "--", "-c"}, kRun, "api.txt", true, ""},
      // Help, whatever value is attached.
      {{"-h"}, kHelpOut, "", false, "Usage of prog:"},
      {{"--help"}, kHelpOut, "", false, "Usage of prog:"},
      {{"-help=no"}, kHelpOut, "", false, "Usage of prog:"},
      {{"--h", "-x"}, kHelpOut, "", false, "Usage of prog:"},
      {{"-x", "-h"}, kError, "", false, "flag provided but not defined: -x"},
      {{"--xyz=1"}, kError, "", false, "flag provided but not defined: -xyz"},
      {{"-C"}, kError, "", false, "flag provided but not defined: -C"},
      {{"-V"}, kError, "", false, "flag provided but not defined: -V"},
      {{"---"}, kError, "", false, "bad flag syntax: ---"},
      {{"---v"}, kError, "", false, "bad flag syntax: ---v"},
      {{"-=x"}, kError, "", false, "bad flag syntax: -=x"},
      {{"--=x"}, kError, "", false, "bad flag syntax: --=x"},
      {{"-c"}, kError, "", false, "flag needs an argument: -c"},
      {{"-v", "--c"}, kError, "", false, "flag needs an argument: -c"},
      {{"-v="},
       kError,
       "",
       false,
       "invalid boolean value \"\" for -v: parse error"},
      {{"-v=yes"},
       kError,
       "",
       false,
       "invalid boolean value \"yes\" for -v: parse error"},
      {{"-v=tRUE"},
       kError,
       "",
       false,
       "invalid boolean value \"tRUE\" for -v: parse error"},
      {{"-v=a\"b\\\x01\xff\xe4\xb8\xad"},
       kError,
       "",
       false,
       "invalid boolean value \"a\\\"b\\\\\\x01\\xff\xe4\xb8\xad\" for -v: "
       "parse error"},
  };
  for (const ParseCase& c : cases) {
    std::vector<std::string> words = {"prog"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    // The defaults belong to the caller: parsing changes these only for options it meets, so a row
    // without -c expects "api.txt" still in place.
    std::string file = "api.txt";
    bool version = false;
    const ParseResult r = ParseCommandLine(words, file, version);
    const std::string label = testing::PrintToString(c.args);
    ASSERT_EQ(r.outcome, c.outcome) << label;
    // The settings are compared only when the run starts; after help or an error the message is
    // what counts.
    if (c.outcome == kRun) {
      EXPECT_EQ(file, c.file) << label;
      EXPECT_EQ(version, c.version) << label;
      EXPECT_EQ(r.message, "") << label;
    } else if (c.outcome == kHelpOut) {
      EXPECT_EQ(r.message, kHelp) << label;
    } else {
      // A mistake is reported on one line with the whole help text after it. An undefined option
      // is named with one dash and without its value, so "--xyz=1" is reported as "-xyz".
      EXPECT_EQ(r.message, c.message + "\n" + kHelp) << label;
    }
  }
}

struct SplitCase {
  std::string text;
  std::vector<std::string> words;
};

// The second argument is the program path that stands in as the only word when the text is empty
// or blank; otherwise it leaves no trace in the words. One row traced: in api "a""b c" the first
// quote opens a stretch, the doubled quote adds a literal one and closes it, so the blank after b
// ends the word a"b. The last quote then opens a stretch that the end of the text cuts off,
// leaving c.
TEST(SplitWindowsCommandLine, BlanksQuotesAndBackslashes) {
  const SplitCase cases[] = {
      {"", {"C:\\bin\\api.exe"}},
      {" \t ", {"C:\\bin\\api.exe"}},
      {"api", {"api"}},
      {"  api  -c\tq.txt  ", {"api", "-c", "q.txt"}},
      {"\"C:\\Program Files\\api.exe\" -v",
       {"C:\\Program Files\\api.exe", "-v"}},
      {"api \"\" x", {"api", "", "x"}},
      {"api a\"b c\"d", {"api", "ab cd"}},
      {"api \"unterminated stretch", {"api", "unterminated stretch"}},
      // Backslashes are literal unless a quote follows them.
      {"api a\\b c\\\\d e\\", {"api", "a\\b", "c\\\\d", "e\\"}},
      // 2n backslashes and a quote: n backslashes, the quote opens/closes.
      {"api a\\\\\"b c\"", {"api", "a\\b c"}},
      {"api a\\\\\\\\\"b\"", {"api", "a\\\\b"}},
      // 2n+1 backslashes and a quote: n backslashes and a literal quote.
      {"api a\\\"b", {"api", "a\"b"}},
      {"api a\\\\\\\"b", {"api", "a\\\"b"}},
      {"api \"a\\\"b c\"", {"api", "a\"b c"}},
      // "" inside a quoted stretch: a literal quote, and the stretch ends.
      {"api \"a\"\"b c\"", {"api", "a\"b", "c"}},
      {"api \"a\"\"\"b c\"", {"api", "a\"b c"}},
      {"api \"\"\"\"", {"api", "\""}},
      {"api \xe4\xb8\xad \"\xc3\xa9 x\"",
       {"api", "\xe4\xb8\xad", "\xc3\xa9 x"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(SplitWindowsCommandLine(c.text, "C:\\bin\\api.exe"), c.words)
        << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace api
