// SecretValueSpans and MaskSpans on any bytes: the spans are exactly the
// non-empty value parts of the segments whose name decodes to "secret" and
// of the pieces between "&", ";", CR and LF whose name, decoded, cut after
// its last "?", without NULs, trimmed, is "secret" in any case; the masked
// echo is the input with exactly those spans replaced;
// putting the values back gives the input; and every secret value a
// reading keeps is among the masked ones.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/query.h"
#include "apisign/source.h"
#include "check.h"
#include "echo.h"

namespace {

// Marks the value part of every piece of `text` (cut at any of `cuts`)
// whose name, plainly decoded (and with `trim_marks`: cut after its last
// "?", without NULs, lowered, and trimmed), is "secret" and whose value part
// is not empty.
void MarkSecretValues(std::string_view text, std::string_view cuts,
                      bool trim_marks, std::vector<bool>& marked) {
  size_t pos = 0;
  for (;;) {
    size_t cut = text.find_first_of(cuts, pos);
    const bool last = cut == std::string_view::npos;
    if (last) cut = text.size();
    const std::string_view piece = text.substr(pos, cut - pos);
    const size_t eq = piece.find('=');
    std::string name;
    if (eq != std::string_view::npos && eq + 1 < piece.size() &&
        fuzz::PlainDecode(piece.substr(0, eq), &name)) {
      if (trim_marks) {
        // What follows the last "?", without NUL bytes, in lower case.
        const size_t q = name.rfind('?');
        if (q != std::string::npos) name = name.substr(q + 1);
        std::string kept;
        for (char c : name) {
          if (c == '\0') continue;
          kept += c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        }
        name = kept;
      }
      std::string_view n = name;
      while (trim_marks) {
        auto blank = [](char c) {
          return c == ' ' || c == '\t' || c == '\xFF' || c == '\xFE';
        };
        if (!n.empty() && blank(n.front())) {
          n.remove_prefix(1);
        } else if (!n.empty() && blank(n.back())) {
          n.remove_suffix(1);
        } else if (n.starts_with("\xEF\xBB\xBF")) {
          n.remove_prefix(3);
        } else if (n.ends_with("\xEF\xBB\xBF")) {
          n.remove_suffix(3);
        } else {
          break;
        }
      }
      if (n == "secret") {
        for (size_t i = pos + eq + 1; i < cut; ++i) marked[i] = true;
      }
    }
    if (last) return;
    pos = cut + 1;
  }
}

// The spans as a plain walk finds them: the union of the values of the
// "&"-segments named "secret" and of the pieces between "&", ";", CR and LF
// whose name so judged is "secret". No two spans touch, so the runs of marked
// bytes are the spans.
std::vector<apisign::detail::Span> ModelSpans(std::string_view text) {
  std::vector<bool> marked(text.size(), false);
  MarkSecretValues(text, "&", false, marked);
  MarkSecretValues(text, std::string_view("&;\r\n", 4), true, marked);
  std::vector<apisign::detail::Span> spans;
  for (size_t i = 0; i < text.size();) {
    if (!marked[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && marked[j]) ++j;
    spans.push_back({i, j - i});
    i = j;
  }
  return spans;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const std::vector<apisign::detail::Span> spans =
      apisign::detail::SecretValueSpans(in);

  // Sorted, apart, inside the text, not empty, and the model's.
  size_t previous_end = 0;
  for (const apisign::detail::Span& s : spans) {
    FUZZ_CHECK(s.len > 0 && s.pos >= previous_end && s.pos <= in.size() &&
               s.len <= in.size() - s.pos);
    previous_end = s.pos + s.len;
  }
  FUZZ_CHECK(spans == ModelSpans(in));

  // The echo is the input with exactly those spans replaced by the mask.
  const std::string masked = api::MaskSpans(in, spans);
  std::string expected;
  size_t pos = 0;
  for (const apisign::detail::Span& s : spans) {
    expected.append(in.substr(pos, s.pos - pos)).append(apisign::detail::kMask);
    pos = s.pos + s.len;
  }
  expected.append(in.substr(pos));
  FUZZ_CHECK(masked == expected);

  // Putting the values back where the masks stand gives the input.
  std::string restored;
  size_t at = 0;  // in `masked`
  pos = 0;        // in `in`
  for (const apisign::detail::Span& s : spans) {
    const size_t mask_at = at + (s.pos - pos);
    FUZZ_CHECK(masked.compare(mask_at, apisign::detail::kMask.size(),
                              apisign::detail::kMask) == 0);
    restored.append(masked, at, mask_at - at).append(in.substr(s.pos, s.len));
    at = mask_at + apisign::detail::kMask.size();
    pos = s.pos + s.len;
  }
  restored.append(masked, at);
  FUZZ_CHECK(restored == in);

  // Whatever value of "secret" a reading keeps and a run could sign with
  // (a non-empty one) is masked, in the same order.
  const apisign::ReadResult read = apisign::ReadQuery(in);
  const fuzz::Fields fields = fuzz::AllFields(read.values);
  const auto it = fields.find("secret");
  if (it == fields.end()) return 0;
  size_t next = 0;
  for (const std::string& value : it->second) {
    if (value.empty()) continue;
    bool found = false;
    for (; next < spans.size() && !found; ++next) {
      std::string decoded;
      found = fuzz::PlainDecode(in.substr(spans[next].pos, spans[next].len),
                                &decoded) &&
              decoded == value;
    }
    FUZZ_CHECK(found);
  }
  return 0;
}
