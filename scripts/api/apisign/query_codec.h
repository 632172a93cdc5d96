// The byte kernels of the query form: decoding "%XX" escapes and "+"
// blanks in place, escaping for the written query string, and counting
// segments. Each fast kernel has a plain byte-by-byte reference in the
// tests' support library (tests/apisign/support/reference.h), which the tests
// and fuzzers compare it against.
#ifndef APISIGN_DETAIL_QUERY_CODEC_H_
#define APISIGN_DETAIL_QUERY_CODEC_H_

#include <cstddef>
#include <string_view>

namespace apisign::detail {

enum class Decoded { kOk, kBadEscape, kSemicolon };

// Decodes [*in, end) in place to *out, which lies in the same buffer at or
// before *in, and moves both on: decoding never writes past what it has
// read. Stops at the first bad escape (*in left on its "%") or, when
// `watch_semicolon`, at a ";" (*in left on it). The bytes from where it
// stopped on are as they were; those between the decoded bytes' end and
// there are not. Runs the variant kernels.h chooses for a text of
// end - *in bytes (KernelsFor); a caller decoding the pieces of one larger
// text takes that text's variant from KernelsFor once instead.
Decoded DecodeInPlace(char** in, const char* end, char** out,
                      bool watch_semicolon);
// The same with eight-byte words, on every processor.
Decoded DecodeInPlacePortable(char** in, const char* end, char** out,
                              bool watch_semicolon);

// Whether `c` is an RFC 3986 unreserved character, which escaping writes as
// it is. The tests never overlap, so their sum is 0 or 1; written as a sum
// of range checks, loops over it vectorise.
constexpr bool Unreserved(unsigned char c) {
  const unsigned char lower = c | 0x20;
  return static_cast<unsigned char>(
      (static_cast<unsigned char>(lower - 'a') < 26) +
      (static_cast<unsigned char>(c - '0') < 10) +
      (static_cast<unsigned char>(c - '-') < 2) +  // "-" and "."
      (c == '_') + (c == '~'));
}

// The size of `s` escaped: each byte but the RFC 3986 unreserved ones and
// the blank takes three.
size_t EscapedSize(std::string_view s);

// Writes `s` escaped at `p` ("%XX" in uppercase, "+" for a blank) and
// returns the end of what it wrote. Writes nothing past that end.
char* WriteEscaped(char* p, std::string_view s);

// Writes the piece of one value of a written query string at `p`:
// `name` and `value` escaped, as "name=value&". Returns its end.
inline char* WritePiece(char* p, std::string_view name,
                        std::string_view value) {
  p = WriteEscaped(p, name);
  *p++ = '=';
  p = WriteEscaped(p, value);
  *p++ = '&';
  return p;
}

// How many "&"-separated segments of `text` are not empty.
size_t CountSegments(std::string_view text);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_QUERY_CODEC_H_
