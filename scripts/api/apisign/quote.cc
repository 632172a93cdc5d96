#include "quote.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <span>
#include <utility>

#include "unicode_tables.h"

namespace apisign::detail {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

template <typename Range>
bool InRanges(std::span<const Range> ranges, char32_t c) {
  // The first range that does not end below c is the only one that can hold it.
  const auto it = std::partition_point(
      ranges.begin(), ranges.end(), [c](const Range& r) { return r.last < c; });
  return it != ranges.end() && it->first <= c;
}

// Appends `\`, `letter` and the low `digits` hex digits of `v`.
void AppendEscape(std::string& out, char letter, char32_t v, int digits) {
  out += '\\';
  out += letter;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out += kHexDigits[(v >> shift) & 0xF];
  }
}

}  // namespace

std::size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  assert(!s.empty());
  const auto byte = [s](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  std::size_t len = 0;
  char32_t c = 0;
  // Bounds of the second byte: narrower than 80..BF after E0, ED, F0 and F4,
  // which is what rules out overlong forms, surrogates and values past
  // U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead < 0xC2 || lead > 0xF4) return 0;  // continuation or never a lead
  if (lead < 0xE0) {
    len = 2;
    c = lead & 0x1F;
  } else if (lead < 0xF0) {
    len = 3;
    c = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else {
    len = 4;
    c = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  }
  if (s.size() < len || byte(1) < lo || byte(1) > hi) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  *cp = c;
  return len;
}

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c != 0x7F;
  if (c <= 0xFFFF) return InRanges(kPrintable16, c);
  // Past U+10FFFF no range matches.
  return InRanges(kPrintable32, c);
}

std::string QuoteText(std::string_view s) {
  std::string out;
  // Exact for printable text; escapes grow it geometrically from there.
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0x20 && lead < 0x7F) {
      if (lead == '"' || lead == '\\') out += '\\';
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    char32_t c = 0;
    const std::size_t len = DecodeUtf8(s.substr(i), &c);
    if (len == 0) {
      // Not UTF-8: show this one byte and resynchronise on the next.
      AppendEscape(out, 'x', lead, 2);
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          AppendEscape(out, 'x', c, 2);
          break;
      }
    } else if (IsPrintable(c)) {
      out.append(s.substr(i, len));
    } else if (c < 0x10000) {
      AppendEscape(out, 'u', c, 4);
    } else {
      AppendEscape(out, 'U', c, 8);
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace apisign::detail
