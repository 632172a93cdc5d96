#include "source.h"

namespace api {
namespace {

// Length of the White_Space character that starts at p (n bytes available),
// or 0. Every such character begins with a byte that cannot continue another
// UTF-8 sequence, so a match is a whole character in any decoding of the
// surrounding text.
size_t SpaceAt(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  const unsigned char b = p[0];
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return 1;
  if (b == 0xC2) {
    return n >= 2 && (p[1] == 0x85 || p[1] == 0xA0) ? 2 : 0;
  }
  if (n < 3) return 0;
  if (b == 0xE1) return p[1] == 0x9A && p[2] == 0x80 ? 3 : 0;  // U+1680
  if (b == 0xE3) return p[1] == 0x80 && p[2] == 0x80 ? 3 : 0;  // U+3000
  if (b != 0xE2) return 0;
  if (p[1] == 0x80) {
    const unsigned char c = p[2];
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return (c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF ? 3
                                                                           : 0;
  }
  return p[1] == 0x81 && p[2] == 0x9F ? 3 : 0;  // U+205F
}

// Length of the White_Space character that ends at p + n, or 0.
size_t SpaceBefore(const unsigned char* p, size_t n) {
  for (size_t len = 1; len <= 3 && len <= n; ++len) {
    if (SpaceAt(p + n - len, len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t begin = 0;
  size_t end = bytes.size();
  while (size_t len = SpaceAt(p + begin, end - begin)) begin += len;
  while (size_t len = SpaceBefore(p + begin, end - begin)) end -= len;
  return bytes.substr(begin, end - begin);
}

bool InSpans(const std::vector<Span>& spans, size_t pos) {
  for (const Span& s : spans) {
    if (pos >= s.pos && pos - s.pos < s.len) return true;
  }
  return false;
}

std::string MaskSpans(std::string_view text, const std::vector<Span>& spans) {
  size_t size = text.size();
  for (const Span& s : spans) size = size - s.len + kMask.size();
  std::string out;
  out.reserve(size);
  size_t pos = 0;
  for (const Span& s : spans) {
    out.append(text.substr(pos, s.pos - pos));
    out.append(kMask);
    pos = s.pos + s.len;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace api
