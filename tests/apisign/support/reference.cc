/*
 * Reads quoted literals and percent-escaped text back into bytes, writes bytes as escapes and
 * sorts ids by name, in loops plain enough to check by reading. HexValue serves both the literal
 * reader and the reference decoder, while DecodeComponent runs the library's DecodeInPlace
 * instead. The reference decoder takes its cursors by address and moves them, so the caller learns
 * where reading stopped and how much was written. No state survives a call.
 */
#include "reference.h"

#include <algorithm>

namespace apisign::detail {
namespace {

// A plain char may be signed: without the cast 0xC3 could be -61, which would sort before "a" and
// index outside the hex digits.
inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Appends `c` as UTF-8; false for surrogates and values past U+10FFFF.
bool AppendUtf8(std::string& out, char32_t c) {
  const auto put = [&out](char32_t b) { out += static_cast<char>(b); };
  if (c < 0x80) {
    put(c);
  } else if (c < 0x800) {
    put(0xC0 | (c >> 6));
    put(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    put(0xE0 | (c >> 12));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else if (c <= 0x10FFFF) {
    put(0xF0 | (c >> 18));
    put(0x80 | ((c >> 12) & 0x3F));
    put(0x80 | ((c >> 6) & 0x3F));
    put(0x80 | (c & 0x3F));
  } else {
    return false;
  }
  return true;
}

}  // namespace

bool UnquoteText(std::string_view quoted, std::string* out) {
  // A lone quote is both front and back, so the length test is what refuses it and keeps size() -
  // 2 from wrapping.
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    return false;
  }
  const std::string_view body = quoted.substr(1, quoted.size() - 2);
  std::string text;
  text.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    const char ch = body[i++];
    if (ch == '"') return false;  // a bare quote ends the literal early
    if (ch != '\\') {
      text += ch;
      continue;
    }
    if (i == body.size()) return false;  // the closing quote was escaped
    const char kind = body[i++];
    switch (kind) {
      case '"':
      case '\\':
        text += kind;
        break;
      case 'a':
        text += '\a';
        break;
      case 'b':
        text += '\b';
        break;
      case 'f':
        text += '\f';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case 't':
        text += '\t';
        break;
      case 'v':
        text += '\v';
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
        if (body.size() - i < digits) return false;
        char32_t v = 0;
        for (std::size_t k = 0; k < digits; ++k) {
          const int d = HexValue(body[i + k]);
          if (d < 0) return false;
          v = (v << 4) | static_cast<char32_t>(d);
        }
        i += digits;
        if (kind == 'x') {
          text += static_cast<char>(v);
        } else if (!AppendUtf8(text, v)) {
          return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  *out = std::move(text);
  return true;
}

}  // namespace apisign::detail

namespace apisign::detail {

bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad) {
  out.assign(in);  // and decoded there: it never gets longer
  char* p = out.data();
  char* o = out.data();
  if (detail::DecodeInPlace(&p, p + in.size(), &o, false) !=
      detail::Decoded::kOk) {
    // The offset is applied to `in`, since the front of `out` may already be overwritten. For
    // "ab%4" it is 2 and *bad becomes "%4".
    const auto at = static_cast<size_t>(p - out.data());
    if (bad != nullptr) {
      *bad = in.substr(at, std::min<size_t>(3, in.size() - at));
    }
    return false;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

}  // namespace apisign::detail

namespace apisign::detail {

Decoded DecodeInPlaceReference(char** in, const char* end, char** out,
                               bool watch_semicolon) {
  char* p = *in;
  char* o = *out;
  Decoded result = Decoded::kOk;
  for (; p != end; ++p) {
    const char c = *p;
    if (watch_semicolon && c == ';') {
      result = Decoded::kSemicolon;
      break;
    }
    if (c != '%') {
      *o++ = c == '+' ? ' ' : c;
      continue;
    }
    // The length is tested first, so p[1] and p[2] are never read past `end`; p stays on the "%".
    if (end - p < 3 || HexValue(p[1]) < 0 || HexValue(p[2]) < 0) {
      result = Decoded::kBadEscape;
      break;
    }
    *o++ = static_cast<char>(HexValue(p[1]) * 16 + HexValue(p[2]));
    // Together with the loop's ++p this passes the whole escape. "%2B" gives 2 * 16 + 11 = 43, a
    // "+" that is not looked at again and so stays a plus.
    p += 2;
  }
  *in = p;
  *out = o;
  return result;
}

// The bytes the reference writes as themselves (or "+", for the blank).
bool PlainReference(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == ' ';
}

// Needs room for up to 3 * s.size() bytes at `p`; returns the end of what it wrote and adds no
// terminator.
char* WriteEscapedReference(char* p, std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const unsigned char c = Byte(ch);
    if (c == ' ') {
      *p++ = '+';
    } else if (PlainReference(ch)) {
      *p++ = ch;
    } else {
      *p++ = '%';
      *p++ = kUpperHex[c >> 4];
      *p++ = kUpperHex[c & 0xF];
    }
  }
  return p;
}

std::vector<const Kernels*> AvailableKernels() {
  std::vector<const Kernels*> all = {&kPortableKernels};
#if defined(APISIGN_HAVE_AVX512)
  // Being built in is not enough: running instructions the processor lacks would fault.
  if (AvxSupported()) all.push_back(&kAvxKernels);
  if (Avx512Supported()) all.push_back(&kAvx512Kernels);
#endif
  return all;
}

}  // namespace apisign::detail

namespace apisign::detail {

void SortByNameReference(std::vector<uint32_t>& ids, NameOf name,
                         const void* owner) {
  // Bytes compare unsigned, a name sorts before its own extensions, and equal names fall back to
  // the id. That leaves no ties between distinct ids, so std::sort, which is not stable, still has
  // one possible result.
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) {
    const std::string_view x = name(owner, a);
    const std::string_view y = name(owner, b);
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (x[i] != y[i]) return Byte(x[i]) < Byte(y[i]);
    }
    return x.size() != y.size() ? x.size() < y.size() : a < b;
  });
}

}  // namespace apisign::detail
