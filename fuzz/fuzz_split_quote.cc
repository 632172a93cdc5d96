// SplitWindowsCommandLine and QuoteText/UnquoteText on any bytes.
// Splitting never gives an empty list, gives the executable's path exactly
// when the text holds no word, agrees with a byte-at-a-time model of the
// rules, and its words, quoted back the way Windows programs quote
// arguments, split into the same words. Quoting gives one
// line of valid UTF-8 with no control bytes that unquotes to the input;
// unquoting anything either fails and touches nothing, or gives bytes that
// quote and unquote back to themselves.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/quote.h"
#include "check.h"
#include "cmdline.h"
#include "reference.h"

namespace {

constexpr std::string_view kExe = "C:\\tools\\api.exe";

// The argument as a Windows command line must write it for the C runtime
// to give it back: bare when it holds no blank or quote, otherwise quoted,
// with the backslashes before a quote (or before the closing quote) doubled.
std::string QuoteArgument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
    return std::string(arg);
  }
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(2 * backslashes + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

// The C runtime's rules as a machine that reads one byte at a time and
// keeps count of the backslashes it has not yet placed.
std::vector<std::string> ModelSplit(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool in_quote = false;
  size_t backslashes = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      ++backslashes;
      in_word = true;
      continue;
    }
    if (c == '"') {
      word.append(backslashes / 2, '\\');
      const bool literal = backslashes % 2 == 1;
      backslashes = 0;
      in_word = true;
      if (literal) {
        word += '"';
      } else if (in_quote && i + 1 < text.size() && text[i + 1] == '"') {
        word += '"';
        in_quote = false;
        ++i;
      } else {
        in_quote = !in_quote;
      }
      continue;
    }
    word.append(backslashes, '\\');
    backslashes = 0;
    if ((c == ' ' || c == '\t') && !in_quote) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    word += c;
    in_word = true;
  }
  word.append(backslashes, '\\');
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Valid UTF-8: no stray or missing continuation bytes, no overlong forms,
// no surrogates, nothing past U+10FFFF.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2, cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3, cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4, cp = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

void CheckSplit(std::string_view text) {
  const std::vector<std::string> words =
      api::SplitWindowsCommandLine(text, kExe);
  FUZZ_CHECK(!words.empty());
  const bool blank_only =
      text.find_first_not_of(" \t") == std::string_view::npos;
  if (blank_only) {
    FUZZ_CHECK(words.size() == 1 && words[0] == kExe);
    return;
  }
  FUZZ_CHECK(words == ModelSplit(text));
  size_t bytes = 0;
  std::string line;
  for (const std::string& w : words) {
    bytes += w.size();
    if (!line.empty()) line += ' ';
    line += QuoteArgument(w);
  }
  FUZZ_CHECK(bytes <= text.size());  // splitting only ever drops bytes
  FUZZ_CHECK(api::SplitWindowsCommandLine(line, kExe) == words);
}

void CheckQuote(std::string_view text) {
  const std::string quoted = apisign::detail::QuoteText(text);
  FUZZ_CHECK(quoted.size() >= 2 && quoted.front() == '"' &&
             quoted.back() == '"');
  for (char c : quoted) {
    const auto b = static_cast<unsigned char>(c);
    FUZZ_CHECK(b >= 0x20 && b != 0x7F);
  }
  FUZZ_CHECK(ValidUtf8(quoted));
  std::string back = "untouched";
  FUZZ_CHECK(apisign::detail::UnquoteText(quoted, &back) && back == text);

  // The input itself as a literal.
  std::string out = "untouched";
  if (!apisign::detail::UnquoteText(text, &out)) {
    FUZZ_CHECK(out == "untouched");
    return;
  }
  std::string again;
  FUZZ_CHECK(
      apisign::detail::UnquoteText(apisign::detail::QuoteText(out), &again) &&
      again == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckSplit(text);
  CheckQuote(text);
  return 0;
}
