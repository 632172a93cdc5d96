/*
 * Reads argument words left to right against a small option table, which also supplies the help
 * text, so the two stay in step. Each option's value goes into the caller's settings as soon as it
 * is read, and the first error ends the parse with a message followed by the help. A separate
 * splitter turns raw Windows command-line text into such words in one pass, tracking whether it is
 * inside a word and inside quotes.
 */
#include "cmdline.h"

#include <array>

#include "apisign/quote.h"

namespace api {

using apisign::detail::QuoteText;
namespace {

enum class Kind { kText, kSwitch };

// One option of the table. `default_text` is the setting's value as text
// when the option was defined, and is what the help shows ever after.
struct Option {
  std::string_view name;
  Kind kind;
  std::string_view usage;
  std::string_view default_text;
};

// In ascending byte order of names, the order the help lists them in.
constexpr std::array<Option, 2> kOptions = {{
    {"c", Kind::kText,
     "src query file "
     "[start_time=1724774400000&end_time=1724860799999&channel=0&t="
     "1724844092298&secret=3a4f1f24efa7575205964ddb84a89a72]",
     "api.txt"},
    {"v", Kind::kSwitch, "run version", "false"},
}};

const Option* FindOption(std::string_view name) {
  for (const Option& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// The switch values that are accepted, and what they mean.
bool ParseSwitch(std::string_view text, bool* value) {
  static constexpr std::string_view kOn[] = {"1",    "t",    "T",
                                             "true", "TRUE", "True"};
  static constexpr std::string_view kOff[] = {"0",     "f",     "F",
                                              "false", "FALSE", "False"};
  for (std::string_view on : kOn) {
    if (text == on) return *value = true, true;
  }
  for (std::string_view off : kOff) {
    if (text == off) return *value = false, true;
  }
  return false;
}

}  // namespace

std::string HelpText(std::string_view program) {
  std::string help;
  help.append("Usage of ").append(program).append(":\n");
  for (const Option& o : kOptions) {
    // "  -v" is four characters, so its usage follows after a tab; "  -c string" is eleven, so its
    // usage goes on the next line.
    std::string entry = "  -";
    entry.append(o.name);
    if (o.kind == Kind::kText) entry.append(" string");
    // A short entry keeps its usage on the same line.
    entry.append(entry.size() <= 4 ? "\t" : "\n    \t");
    entry.append(o.usage);
    if (o.kind == Kind::kText && !o.default_text.empty()) {
      entry.append(" (default ").append(QuoteText(o.default_text)).append(")");
    } else if (o.kind == Kind::kSwitch && o.default_text != "false") {
      entry.append(" (default ").append(o.default_text).append(")");
    }
    help.append(entry).append("\n");
  }
  return help;
}

ParseResult ParseCommandLine(const std::vector<std::string>& words,
                             std::string& srcQueryFile, bool& runVersion) {
  const std::string_view program =
      words.empty() ? std::string_view() : std::string_view(words[0]);
  auto fail = [&](std::string message) {
    message.append("\n").append(HelpText(program));
    return ParseResult{ParseOutcome::kError, std::move(message)};
  };

  size_t i = 1;
  while (i < words.size()) {
    const std::string_view word = words[i];
    if (word.size() < 2 || word[0] != '-') break;
    // Steps past the word before it is examined, so that below `i` is the next word, which a text
    // option without "=" takes as its value.
    ++i;
    if (word == "--") break;
    // One dash or two mean the same; a third stays in `rest` and is refused, as is "-=x", which
    // has no name.
    std::string_view rest = word.substr(word[1] == '-' ? 2 : 1);
    if (rest.empty() || rest[0] == '-' || rest[0] == '=') {
      return fail("bad flag syntax: " + std::string(word));
    }
    // Only the first "=" splits: "-c=a=b" gives the name "c" and the value "a=b". Without one,
    // `name` is all of `rest`.
    const size_t eq = rest.find('=');
    const bool has_value = eq != std::string_view::npos;
    const std::string_view name = rest.substr(0, eq);
    const std::string_view value = has_value ? rest.substr(eq + 1) : "";

    const Option* option = FindOption(name);
    if (option == nullptr) {
      if (name == "help" || name == "h") {
        return ParseResult{ParseOutcome::kHelp, HelpText(program)};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (option->kind == Kind::kSwitch) {
      // A switch does not take the next word: "-v false" turns it on, and "false" then ends the
      // parse.
      bool on = true;
      if (has_value && !ParseSwitch(value, &on)) {
        return fail("invalid boolean value " + QuoteText(value) + " for -" +
                    std::string(name) + ": parse error");
      }
      runVersion = on;
      continue;
    }
    // "-c=" counts as having a value, so it sets an empty file name and leaves the next word
    // alone.
    if (has_value) {
      srcQueryFile = value;
    } else if (i < words.size()) {
      srcQueryFile = words[i++];  // whatever it is, "-v" and "--" included
    } else {
      return fail("flag needs an argument: -" + std::string(name));
    }
  }
  return ParseResult{};
}

std::vector<std::string> SplitWindowsCommandLine(std::string_view text,
                                                 std::string_view exe_path) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;   // a word has started, possibly still empty ("")
  bool in_quote = false;  // inside a quoted stretch
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (!in_quote && (c == ' ' || c == '\t')) {
      if (in_word) {
        words.push_back(std::move(word));
        word.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    // Set before the character is examined, so that a bare "" still yields an empty word.
    in_word = true;
    if (c == '\\') {
      size_t end = i;
      while (end < n && text[end] == '\\') ++end;
      const size_t run = end - i;
      // Three backslashes and a quote give one backslash and a literal quote. Four give two
      // backslashes, and `end` stays on the quote, so the next turn opens or closes a stretch with
      // it.
      if (end < n && text[end] == '"') {
        word.append(run / 2, '\\');
        if (run % 2 == 1) {
          word.push_back('"');
          ++end;  // the quote is taken as a literal
        }
      } else {
        word.append(run, '\\');
      }
      i = end;
      continue;
    }
    if (c == '"') {
      // For example, "a""b c" gives the words a"b and c, since the doubled quote ends the stretch
      // and the blank then separates.
      if (in_quote && i + 1 < n && text[i + 1] == '"') {
        word.push_back('"');
        in_quote = false;
        i += 2;
      } else {
        in_quote = !in_quote;
        ++i;
      }
      continue;
    }
    word.push_back(c);
    ++i;
  }
  // Keeps the last word even when its quote was never closed.
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) words.emplace_back(exe_path);
  return words;
}

}  // namespace api
