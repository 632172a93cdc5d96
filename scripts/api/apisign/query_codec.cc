// The byte kernels of the query form: decoding "%XX" escapes and "+"
// blanks in place, escaping for the written query string, and counting
// segments. The fast kernels sit beside their plain references here; the
// AVX-512 decoder lives in decode_avx512.cc and is chosen in kernels.cc.
#include "query_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "kernels.h"

namespace apisign::detail {
namespace {

// Value of a hexadecimal digit, or -1 for any other byte.
constexpr std::array<int, 256> kHexValue = [] {
  std::array<int, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9') {
      t[c] = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      t[c] = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      t[c] = c - 'A' + 10;
    } else {
      t[c] = -1;
    }
  }
  return t;
}();

// Each byte as decoding writes it when it is not an escape: "+" is a blank,
// everything else itself.
constexpr std::array<char, 256> kUnescaped = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<char>(c == '+' ? ' ' : c);
  return t;
}();

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

constexpr uint64_t kEveryByte = 0x0101010101010101u;
constexpr uint64_t kLow7Bits = 0x7F7F7F7F7F7F7F7Fu;

// 0x80 in each byte of `w` that is `c`, 0 in all others. Exact: the sum
// never carries from one byte into the next.
inline uint64_t BytesEqual(uint64_t w, unsigned char c) {
  const uint64_t x = w ^ (kEveryByte * c);
  return ~(((x & kLow7Bits) + kLow7Bits) | x) & ~kLow7Bits;
}

// Which of the eight bytes loaded into `marks` comes first in memory.
inline size_t FirstMarked(uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<size_t>(std::countr_zero(marks)) / 8;
  } else {
    return static_cast<size_t>(std::countl_zero(marks)) / 8;
  }
}

// Stores the first `k` bytes in memory (0 < k < 8) of the word `w` at `o`,
// leaving the other bytes of the eight at `o` as they are: a load, a blend
// and a store, in place of a loop of byte stores. Decoding in place, those
// other bytes may be input not yet read.
inline void StoreFirst(char* o, uint64_t w, size_t k) {
  uint64_t mask;
  if constexpr (std::endian::native == std::endian::little) {
    mask = (uint64_t{1} << (8 * k)) - 1;
  } else {
    mask = ~uint64_t{0} << (64 - 8 * k);
  }
  uint64_t old;
  std::memcpy(&old, o, 8);
  const uint64_t merged = (w & mask) | (old & ~mask);
  std::memcpy(o, &merged, 8);
}

// Decodes [*in, end) in place eight bytes at a time: a word with no "%"
// (or ";") goes out whole with each "+" made a blank; otherwise the bytes
// before the first mark go out (a load, a blend and a store, leaving the
// word's other bytes as they were) and the escape is decoded on its own.
// The last few bytes go one at a time.
template <bool kWatchSemicolon>
Decoded DecodeWords(char** in, const char* end, char** out) {
  char* p = *in;
  char* o = *out;
  Decoded result = Decoded::kOk;
  for (;;) {
    unsigned char c;
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      uint64_t stops = BytesEqual(w, '%');
      if constexpr (kWatchSemicolon) stops |= BytesEqual(w, ';');
      const uint64_t plain = w ^ ((BytesEqual(w, '+') >> 7) * ('+' ^ ' '));
      if (stops == 0) {
        std::memcpy(o, &plain, 8);
        p += 8;
        o += 8;
        continue;
      }
      const size_t n = FirstMarked(stops);
      if (n > 0) StoreFirst(o, plain, n);
      p += n;
      o += n;
      c = Byte(*p);
    } else {
      if (p == end) break;
      c = Byte(*p);
      if (c != '%' && !(kWatchSemicolon && c == ';')) {
        *o++ = kUnescaped[c];
        ++p;
        continue;
      }
    }
    // At a "%" or a ";".
    if (c != '%') {
      result = Decoded::kSemicolon;
      break;
    }
    if (end - p < 3) {
      result = Decoded::kBadEscape;
      break;
    }
    const int hi = kHexValue[Byte(p[1])];
    const int lo = kHexValue[Byte(p[2])];
    if ((hi | lo) < 0) {
      result = Decoded::kBadEscape;
      break;
    }
    *o++ = static_cast<char>(hi << 4 | lo);
    p += 3;
  }
  *in = p;
  *out = o;
  return result;
}

// The sum of one(i), each 0 or 1, for i in [from, to). Counted a block of
// 192 at a time into one byte, which holds up to 255: the loop over a block
// then vectorises to byte-wide sums, with no widening of each to a word.
template <typename One>
size_t CountInBlocks(size_t from, size_t to, One one) {
  constexpr size_t kBlock = 192;
  size_t total = 0;
  for (size_t at = from; at < to; at += kBlock) {
    const size_t end = std::min(at + kBlock, to);
    unsigned char count = 0;
    for (size_t i = at; i < end; ++i) count += one(i);
    total += count;
  }
  return total;
}

// Whether a byte is written as itself: the RFC 3986 unreserved characters,
// and the blank (written as "+"). Every other byte becomes "%XX". A sum, as
// Unreserved is, so that the sizing loop vectorises.
constexpr bool WrittenPlain(unsigned char c) {
  return static_cast<unsigned char>(Unreserved(c) + (c == ' '));
}

// Each byte written: up to three bytes of text and, last, how many of them
// count.
constexpr std::array<std::array<char, 4>, 256> kEscaped = [] {
  constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::array<std::array<char, 4>, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (WrittenPlain(static_cast<unsigned char>(c))) {
      t[c] = {static_cast<char>(c == ' ' ? '+' : c), 0, 0, 1};
    } else {
      t[c] = {'%', kUpperHex[c >> 4], kUpperHex[c & 0xF], 3};
    }
  }
  return t;
}();

// Writes the escaped form of `s` at `p` and returns the end of what it
// wrote, writing nothing after that end. All but the last three bytes go
// four bytes at a time (one load, one store, no branch), each store
// running past its own text into room that the bytes after it fill.
char* WriteEscapedTable(char* p, std::string_view s) {
  const size_t n = s.size();
  size_t i = 0;
  // One load a byte: the text and, in the same word, its length.
  auto put = [&p](char c) {
    uint32_t e;
    std::memcpy(&e, kEscaped[Byte(c)].data(), 4);
    std::memcpy(p, &e, 4);
    if constexpr (std::endian::native == std::endian::little) {
      p += e >> 24;
    } else {
      p += e & 0xFF;
    }
  };
  for (; i + 15 < n; i += 4) {  // long texts four at a time: less loop
    put(s[i]);
    put(s[i + 1]);
    put(s[i + 2]);
    put(s[i + 3]);
  }
  for (; i + 3 < n; ++i) put(s[i]);
  for (; i < n; ++i) {
    const std::array<char, 4>& e = kEscaped[Byte(s[i])];
    p[0] = e[0];
    if (e[3] == 3) {
      p[1] = e[1];
      p[2] = e[2];
    }
    p += e[3];
  }
  return p;
}

}  // namespace

Decoded DecodeInPlace(char** in, const char* end, char** out,
                      bool watch_semicolon) {
  return KernelsFor(static_cast<size_t>(end - *in))
      .decode(in, end, out, watch_semicolon);
}

Decoded DecodeInPlacePortable(char** in, const char* end, char** out,
                              bool watch_semicolon) {
  return watch_semicolon ? DecodeWords<true>(in, end, out)
                         : DecodeWords<false>(in, end, out);
}

size_t EscapedSize(std::string_view s) {
  const char* t = s.data();
  const size_t plain = CountInBlocks(
      0, s.size(), [t](size_t i) { return WrittenPlain(Byte(t[i])); });
  return s.size() + 2 * (s.size() - plain);
}

char* WriteEscaped(char* p, std::string_view s) {
  return WriteEscapedTable(p, s);
}

size_t CountSegments(std::string_view text) {
  // A segment that is not empty starts at a byte other than "&" that is the
  // text's first or follows an "&": one compare a byte, which vectorises.
  const char* t = text.data();
  if (text.empty()) return 0;
  return (t[0] != '&') + CountInBlocks(1, text.size(), [t](size_t i) {
           return static_cast<unsigned char>((t[i - 1] == '&') & (t[i] != '&'));
         });
}

}  // namespace apisign::detail
