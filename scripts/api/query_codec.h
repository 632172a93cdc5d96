// The byte kernels of the query form: decoding "%XX" escapes and "+"
// blanks (in place, into the text's own bytes, a short segment at a time
// where it can), escaping for the written query string, and counting
// segments. Each fast kernel has a plain
// byte-by-byte reference beside it, which the tests and fuzzers compare it
// against.
#ifndef API_QUERY_CODEC_H_
#define API_QUERY_CODEC_H_

#include <cstddef>
#include <string_view>

namespace api::codec {

enum class Decoded { kOk, kBadEscape, kSemicolon };

// Decodes [*in, end) in place to *out, which lies in the same buffer at or
// before *in, and moves both on: decoding never writes past what it has
// read. Stops at the first bad escape (*in left on its "%") or, when
// `watch_semicolon`, at a ";" (*in left on it). The bytes from where it
// stopped on are as they were; those between the decoded bytes' end and
// there are not.
Decoded DecodeInPlace(char** in, const char* end, char** out,
                      bool watch_semicolon);
Decoded DecodeInPlaceReference(char** in, const char* end, char** out,
                               bool watch_semicolon);

// The sizes of a segment that DecodeShortSegment read: the segment's in the
// text (without its "&"), and its name's and value's decoded.
struct ShortSegment {
  size_t size;
  size_t name_size;
  size_t value_size;
};

// When the segment at `p` (up to the first "&" or `end`) ends within 64
// bytes of `p` and holds no ";" and no bad escape, decodes its name (up to
// its first "=") and then its value to `out`, which lies at or before `p`,
// and returns true; else returns false and writes nothing. With the AVX-512
// kernels only: without them it always returns false.
bool DecodeShortSegment(const char* p, const char* end, char* out,
                        ShortSegment* s);
bool DecodeShortSegmentReference(const char* p, const char* end, char* out,
                                 ShortSegment* s);

// Turns the AVX-512 kernels (decoding, escaping, short segments) on, where
// the processor has them, as they are by default, or off, so that tests and
// benchmarks can run both; returns whether they are on.
bool UseWideKernels(bool on);

// Whether the AVX-512 kernels are on.
bool WideKernels();

// The size of `s` escaped: each byte but the RFC 3986 unreserved ones and
// the blank takes three.
size_t EscapedSize(std::string_view s);
size_t EscapedSizeReference(std::string_view s);

// Writes `s` escaped at `p` ("%XX" in uppercase, "+" for a blank) and
// returns the end of what it wrote. Writes nothing past that end.
char* WriteEscaped(char* p, std::string_view s);
char* WriteEscapedReference(char* p, std::string_view s);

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

// Whether the segments of `text` that are not empty hold `bytes` bytes or
// more on average (true for a text with none). Stops counting as soon as
// there are too many, so a text of short segments is not read to its end.
bool SegmentsAverageAtLeast(std::string_view text, size_t bytes);
size_t CountSegmentsReference(std::string_view text);

}  // namespace api::codec

#endif  // API_QUERY_CODEC_H_
