// The byte kernels of the query form: decoding, escaping and counting
// segments, each beside its plain reference. The figures quoted are from
// bench/ (see BENCHMARKS.md).
#include "query_codec.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// x86-64 with GCC or Clang: kernels for AVX-512 VBMI2, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define API_WIDE_KERNELS 1
#define API_WIDE_TARGET                                 \
  __attribute__((                                       \
      target("avx512f,avx512bw,avx512vbmi,avx512vbmi2," \
             "popcnt")))
#endif

namespace api::codec {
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

#if !defined(__SSE2__)
// Writes [from, to) at `o` with each "+" made a blank and returns where it
// ended. Goes eight bytes at a time, so it reads up to seven bytes past
// `to` and writes up to seven past its end (eight when from == to): the
// caller makes sure both are there and that nothing there is still needed.
char* CopyPlain(const char* from, const char* to, char* o) {
  const auto n = static_cast<size_t>(to - from);
  size_t i = 0;
  do {  // most runs are short: one round, whatever n is, and no branch
    uint64_t w;
    std::memcpy(&w, from + i, 8);
    w ^= (BytesEqual(w, '+') >> 7) * ('+' ^ ' ');
    std::memcpy(o + i, &w, 8);
    i += 8;
  } while (i < n);
  return o + n;
}

#else
// Copies [from, to) to `o` as they are and returns where it ended, eight
// bytes at a time, reading up to seven bytes past `to` and writing up to
// seven past its end (eight when from == to), as the caller allows.
inline char* CopyRaw(const char* from, const char* to, char* o) {
  const auto n = static_cast<size_t>(to - from);
  size_t i = 0;
  do {
    std::memcpy(o + i, from + i, 8);
    i += 8;
  } while (i < n);
  return o + n;
}
#endif

#if !defined(__SSE2__)
// Gathers the top bits of the eight bytes of a BytesEqual result, shifted
// down to bit 0 of each byte, into the low eight bits, byte k to bit k
// (little-endian loads: byte k is the k-th in memory).
constexpr uint64_t kGatherBits = 0x0102040810204080u;
#endif

#if defined(API_WIDE_KERNELS)

// The value of each hexadecimal digit below 0x80, 0x80 for every other byte.
constexpr std::array<uint8_t, 128> kHexDigits = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = kHexValue[c] < 0 ? 0x80 : static_cast<uint8_t>(kHexValue[c]);
  }
  return t;
}();

bool WideKernelsSupported() {
  return __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2");
}

bool wide_kernels = WideKernelsSupported();

// The shortest text the AVX-512 kernels take: below it, their fixed cost
// is more than a byte-by-byte loop's. Names of one byte with no value
// (50 MB of "a&") took a quarter longer to read and write with the kernels
// on every text.
constexpr long kWideFrom = 4;

// The low `n` bits (n <= 64).
inline uint64_t LowBits(size_t n) {
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Decodes in place, as DecodeRunFast below, 64 bytes a step, for as long as
// the blocks hold no bad escape (nor a ";" when kWatchSemicolon) and at
// least 66 bytes are left: the caller goes on from where it stops. A step
// loads the block and the two blocks one and two bytes on, so that every
// "%" has its two digits in the same lane; looks the digits up in one table
// of 128 bytes; puts the decoded escapes and the other bytes ("+" made a
// blank) side by side; drops the lanes of the digits with one compress; and
// stores the 64 bytes, of which the first 64 - 2 * (escapes) count. The
// store lies before the next block, and the digits of an escape at the end
// of a block are skipped there. On the long values of bench/ (an escape in
// about every seven bytes): 7.2 GB/s, against 1.13 GB/s for the SSE2 blocks
// below (BM_Decode, medians of 3 in one run), and the 64 MiB file of
// bench/e2e.py runs in 0.244 s against 0.275 s (best of 8, same rounds).
// One step of DecodeWide on the block `x`, with `x1` and `x2` the blocks
// one and two bytes on (lanes past the text zero): every byte decoded, an
// escape's in the lane of its "%", whose two digits' lanes are to go.
struct WideStep {
  __m512i decoded;
  __mmask64 escapes;  // the lanes of "%"
  bool stop;  // a bad escape (or a ";" when watched): left to the caller
};

template <bool kWatchSemicolon>
API_WIDE_TARGET inline WideStep DecodeStep(__m512i x, __m512i x1, __m512i x2,
                                           __m512i digits_low,
                                           __m512i digits_high) {
  const __mmask64 escapes = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('%'));
  // The table looks at the low seven bits; a byte from 0x80 up is no digit
  // either, and its top bit says so as the table's 0x80 does. A lane past
  // the text is zero, no digit.
  const __m512i h1 = _mm512_permutex2var_epi8(digits_low, x1, digits_high);
  const __m512i h2 = _mm512_permutex2var_epi8(digits_low, x2, digits_high);
  const __mmask64 no_digit = _mm512_movepi8_mask(
      _mm512_or_si512(_mm512_or_si512(h1, x1), _mm512_or_si512(h2, x2)));
  bool stop = (escapes & no_digit) != 0;
  if constexpr (kWatchSemicolon) {
    stop = stop || _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(';')) != 0;
  }
  // In the lanes of escapes both lookups are digits, 0 to 15: the 16-bit
  // shift moves nothing into the next byte once the rest is masked off.
  const __m512i low_nibble = _mm512_set1_epi8(0x0F);
  const __m512i hex =
      _mm512_or_si512(_mm512_slli_epi16(_mm512_and_si512(h1, low_nibble), 4),
                      _mm512_and_si512(h2, low_nibble));
  const __m512i plain =
      _mm512_mask_blend_epi8(_mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('+')),
                             x, _mm512_set1_epi8(' '));
  return {_mm512_mask_blend_epi8(escapes, plain, hex), escapes, stop};
}

// The lanes a step keeps: all but the digits of its escapes.
inline __mmask64 KeptLanes(__mmask64 escapes) {
  return ~((escapes << 1) | (escapes << 2));
}

template <bool kWatchSemicolon>
API_WIDE_TARGET void DecodeWide(char** in, const char* end, char** out) {
  char* p = *in;
  char* o = *out;
  const __m512i digits_low = _mm512_loadu_si512(kHexDigits.data());
  const __m512i digits_high = _mm512_loadu_si512(kHexDigits.data() + 64);
  while (end - p >= 66) {
    const WideStep step = DecodeStep<kWatchSemicolon>(
        _mm512_loadu_si512(p), _mm512_loadu_si512(p + 1),
        _mm512_loadu_si512(p + 2), digits_low, digits_high);
    if (step.stop) break;
    const __mmask64 keep = KeptLanes(step.escapes);
    _mm512_storeu_si512(o, _mm512_maskz_compress_epi8(keep, step.decoded));
    o += __builtin_popcountll(keep);
    // An escape in lane 62 or 63 has one or two digits in the next block.
    p += 64 + ((step.escapes >> 62) & 1) + 2 * (step.escapes >> 63);
  }
  // The last 64 bytes or fewer (most names and values are all of it) in
  // one more step, with masked loads and a masked store: nothing outside
  // [p, end) is read or written. An escape cut short by the end finds no
  // digits in the lanes past it, and is left to the caller. Reading the
  // 100,000 short fields of bench/ takes 4.4 ms this way against 7.0 ms
  // with the short texts left to the caller (BM_ReadQuery/shape:1), and
  // the million-field file of bench/e2e.py runs in 0.242 s against 0.278 s.
  const auto n = static_cast<size_t>(end - p);
  if (n > 0 && n <= 64) {
    const __mmask64 lanes = LowBits(n);
    const WideStep step = DecodeStep<kWatchSemicolon>(
        _mm512_maskz_loadu_epi8(lanes, p),
        _mm512_maskz_loadu_epi8(lanes >> 1, p + 1),
        _mm512_maskz_loadu_epi8(lanes >> 2, p + 2), digits_low, digits_high);
    if (!step.stop) {
      const __mmask64 keep = KeptLanes(step.escapes) & lanes;
      const auto kept = static_cast<size_t>(__builtin_popcountll(keep));
      _mm512_mask_storeu_epi8(o, LowBits(kept),
                              _mm512_maskz_compress_epi8(keep, step.decoded));
      p += n;
      o += kept;
    }
  }
  *in = p;
  *out = o;
}

// DecodeShortSegment with one step of DecodeStep: the 64 bytes at `p` give
// the segment's end and its first "=", and the segment's bytes are decoded
// as DecodeWide's last step does, the "=" dropped with the escapes' digits.
// ReadQuery reads the 100,000 short fields of bench/ in 3.12 ms with it
// against 4.12 ms with memchr and DecodeInPlace for each segment
// (BM_ReadQuery/shape:1, best of 10 in one run).
API_WIDE_TARGET bool DecodeShortWide(const char* p, const char* end, char* out,
                                     ShortSegment* s) {
  const auto avail = static_cast<size_t>(end - p);
  const __m512i block = avail >= 64
                            ? _mm512_loadu_si512(p)
                            : _mm512_maskz_loadu_epi8(LowBits(avail), p);
  const __mmask64 amps = _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('&'));
  size_t size = avail;
  if (amps != 0) {
    size = static_cast<size_t>(std::countr_zero(amps));
  } else if (avail > 64) {
    return false;
  }
  if (size == 0) {
    *s = {0, 0, 0};
    return true;
  }
  const __mmask64 lanes = LowBits(size);
  const WideStep step =
      DecodeStep<true>(_mm512_maskz_mov_epi8(lanes, block),
                       _mm512_maskz_loadu_epi8(lanes >> 1, p + 1),
                       _mm512_maskz_loadu_epi8(lanes >> 2, p + 2),
                       _mm512_loadu_si512(kHexDigits.data()),
                       _mm512_loadu_si512(kHexDigits.data() + 64));
  if (step.stop) return false;
  // The first "=" is no escape's digit: a "%" before it would have stopped.
  const __mmask64 eqs =
      _mm512_cmpeq_epi8_mask(block, _mm512_set1_epi8('=')) & lanes;
  const __mmask64 first_eq = eqs & (~eqs + 1);
  const __mmask64 keep = KeptLanes(step.escapes) & lanes & ~first_eq;
  const auto kept = static_cast<size_t>(__builtin_popcountll(keep));
  _mm512_mask_storeu_epi8(out, LowBits(kept),
                          _mm512_maskz_compress_epi8(keep, step.decoded));
  const auto name_size = static_cast<size_t>(
      __builtin_popcountll(keep & (first_eq != 0 ? first_eq - 1 : lanes)));
  *s = {size, name_size, kept - name_size};
  return true;
}
#endif

// Decodes in place: [*in, end) to *out, which lies in the same buffer at or
// before *in, and moves both on. Stops at the first bad escape (*in left on
// its "%") or, when kWatchSemicolon, at a ";" (*in left on it).
//
// Long stretches go 64 bytes at a time. The block and the eight bytes after
// it are first copied aside; eight loads mark every "%" (and ";") of the
// block in one 64-bit mask; then the runs between them are copied from the
// copy eight bytes at a time and each escape decoded, taking the next from
// the mask, so that no step waits on finding the one before. The copies may
// write up to eight bytes past the output's end, over input already read or
// over the eight bytes after the block, which are put back from the copy.
// The rest goes eight bytes at a time while eight are left: a word with no
// "%" (or ";") goes out whole with each "+" made a blank; otherwise the
// bytes before the first mark go out (a load, a blend and a store, leaving
// the word's other bytes as they were) and the escape is decoded on its
// own. The last few bytes one at a time. On the long values of bench/ (an
// escape in about every seven bytes) this decodes at 1.29 GB/s with SSE2
// and 1.07 GB/s with the eight-byte words alone, where the byte-by-byte
// reference manages 0.54 GB/s (BM_Decode, medians of 3 of one run); the
// 64 MiB file of bench/e2e.py then runs in 0.268 s against 0.295 s (best
// of 8, in the same rounds).
template <bool kWatchSemicolon>
Decoded DecodeRunFast(char** in, const char* end, char** out) {
#if defined(API_WIDE_KERNELS)
  if (wide_kernels && end - *in >= kWideFrom)
    DecodeWide<kWatchSemicolon>(in, end, out);
#endif
  char* p = *in;
  char* o = *out;
  if constexpr (std::endian::native == std::endian::little) {
    while (end - p >= 72) {
      char block[72 + 8];  // and room for CopyPlain to read past its end
      std::memcpy(block, p, 72);
      uint64_t stops = 0;  // bit k: block[k] is a "%" (or a ";")
#if defined(__SSE2__)
      // With SSE2 (every x86-64), the marks come from four compares, and
      // the block is copied once more with each "+" made a blank, so the
      // runs are copied as they are.
      char plain[64 + 16];
      const __m128i pct = _mm_set1_epi8('%');
      const __m128i semi = _mm_set1_epi8(';');
      const __m128i plus = _mm_set1_epi8('+');
      const __m128i flip = _mm_set1_epi8('+' ^ ' ');
      for (size_t i = 0; i < 4; ++i) {
        const __m128i x =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
        __m128i marks = _mm_cmpeq_epi8(x, pct);
        if constexpr (kWatchSemicolon) {
          marks = _mm_or_si128(marks, _mm_cmpeq_epi8(x, semi));
        }
        stops |= uint64_t{static_cast<uint32_t>(_mm_movemask_epi8(marks))}
                 << (16 * i);
        _mm_storeu_si128(
            reinterpret_cast<__m128i*>(plain + 16 * i),
            _mm_xor_si128(x, _mm_and_si128(_mm_cmpeq_epi8(x, plus), flip)));
      }
      std::memcpy(plain + 64, block + 64, 8);  // read past, never kept
      auto copy_run = [&](const char* from, const char* to, char* out) {
        return CopyRaw(plain + (from - block), plain + (to - block), out);
      };
#else
      for (size_t i = 0; i < 8; ++i) {
        uint64_t w;
        std::memcpy(&w, block + 8 * i, 8);
        uint64_t marks = BytesEqual(w, '%');
        if constexpr (kWatchSemicolon) marks |= BytesEqual(w, ';');
        stops |= (((marks >> 7) * kGatherBits) >> 56) << (8 * i);
      }
      auto copy_run = [](const char* from, const char* to, char* out) {
        return CopyPlain(from, to, out);
      };
#endif
      const char* run = block;  // the first byte not yet decoded
      const char* stop = nullptr;
      Decoded failure = Decoded::kOk;
      while (stops != 0) {
        // No mark falls inside an escape decoded here: neither "%" nor ";"
        // is a hex digit.
        const char* const q = block + std::countr_zero(stops);
        stops &= stops - 1;
        o = copy_run(run, q, o);
        if (kWatchSemicolon && *q != '%') {
          stop = q;
          failure = Decoded::kSemicolon;
          break;
        }
        const int hi = kHexValue[Byte(q[1])];
        const int lo = kHexValue[Byte(q[2])];
        if ((hi | lo) < 0) {
          stop = q;
          failure = Decoded::kBadEscape;
          break;
        }
        *o++ = static_cast<char>(hi << 4 | lo);
        run = q + 3;
      }
      if (stop == nullptr && run < block + 64) {
        o = copy_run(run, block + 64, o);
        run = block + 64;
      }
      if (stop != nullptr) {
        // The input from the stop on is put back as it was read.
        const auto k = static_cast<size_t>(stop - block);
        std::memcpy(p + k, block + k, 72 - k);
        *in = p + k;
        *out = o;
        return failure;
      }
      std::memcpy(p + 64, block + 64, 8);  // put back
      p += run - block;
    }
  }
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

// How many bytes of `s` `counts(byte)` (0 or 1) counts, in a loop that
// vectorises: into one-byte lanes, 255 bytes at most before each lane is
// added up, so that the counts never have to be widened inside the loop.
template <typename Counts>
size_t CountBytes(std::string_view s, Counts counts) {
  const size_t n = s.size();
  size_t total = 0;
  for (size_t i = 0; i < n; i += 255) {
    const size_t m = std::min<size_t>(255, n - i);
    unsigned char lanes = 0;
    for (size_t k = 0; k < m; ++k) lanes += counts(Byte(s[i + k]));
    total += lanes;
  }
  return total;
}

// How many segments of `text` are not empty, counted byte by byte in a loop
// that vectorises. `text` must start a segment.
size_t CountShortSegments(std::string_view text) {
  const size_t n = text.size();
  const char* t = text.data();
  if (n == 0) return 0;
  size_t count = t[0] != '&';
  for (size_t i = 1; i < n; ++i) count += (t[i - 1] == '&') & (t[i] != '&');
  return count;
}

// Whether a byte is written as itself: the RFC 3986 unreserved characters,
// and the blank (written as "+"). Every other byte becomes "%XX". The tests
// never overlap, so their sum is 0 or 1; written as a sum of range checks,
// the sizing loop below vectorises (GCC turns a chain of "==" into a 64-bit
// bit test, which it cannot).
constexpr bool WrittenPlain(unsigned char c) {
  const unsigned char lower = c | 0x20;
  return static_cast<unsigned char>(
      (static_cast<unsigned char>(lower - 'a') < 26) +
      (static_cast<unsigned char>(c - '0') < 10) +
      (static_cast<unsigned char>(c - '-') < 2) +  // "-" and "."
      (c == '_') + (c == '~') + (c == ' '));
}

constexpr std::array<uint8_t, 256> kPlainTable = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = WrittenPlain(static_cast<unsigned char>(c));
  return t;
}();

size_t EscapedSizeFast(std::string_view s) {
  size_t plain = 0;
  if (s.size() < 16) {  // too short for the vector loop to pay
    for (char c : s) plain += kPlainTable[Byte(c)];
  } else {
    plain = CountBytes(s, [](unsigned char c) { return WrittenPlain(c); });
  }
  return s.size() + 2 * (s.size() - plain);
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
// running past its own text into room that the bytes after it fill. On the
// long values of bench/: 2.7 GB/s, against 0.18 GB/s for the byte-by-byte
// reference (BM_Escape).
char* WriteEscapedFast(char* p, std::string_view s) {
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

#if defined(API_WIDE_KERNELS)
// Which of the (up to 64) bytes in `x` are written as themselves, as
// WrittenPlain says.
API_WIDE_TARGET inline __mmask64 PlainLanes(__m512i x) {
  const __m512i lower = _mm512_or_si512(x, _mm512_set1_epi8(0x20));
  const __m512i letter = _mm512_sub_epi8(lower, _mm512_set1_epi8('a'));
  const __m512i digit = _mm512_sub_epi8(x, _mm512_set1_epi8('0'));
  const __m512i dash_dot = _mm512_sub_epi8(x, _mm512_set1_epi8('-'));
  return _mm512_cmplt_epu8_mask(letter, _mm512_set1_epi8(26)) |
         _mm512_cmplt_epu8_mask(digit, _mm512_set1_epi8(10)) |
         _mm512_cmplt_epu8_mask(dash_dot, _mm512_set1_epi8(2)) |
         _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('_')) |
         _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('~')) |
         _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(' '));
}

// EscapedSize 64 bytes a step, the last step with a masked load: a short
// name or value is one step. Sizing the 200,000 names and values of the
// short shape of bench/ takes 1.15 ms this way against 2.05 ms for
// EscapedSizeFast (BM_EscapedSize, medians of 3 in one run). Writing the
// escapes with AVX-512 as well (compress and expand, 21 bytes a step) did
// not pay: 2.5 GB/s on long values against 2.7 for WriteEscapedFast, and
// no faster on short ones.
API_WIDE_TARGET size_t EscapedSizeWide(std::string_view s) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); i += 64) {
    const __mmask64 lanes = LowBits(s.size() - i);
    const __m512i x = _mm512_maskz_loadu_epi8(lanes, s.data() + i);
    plain += static_cast<size_t>(__builtin_popcountll(PlainLanes(x) & lanes));
  }
  return s.size() + 2 * (s.size() - plain);
}

#endif

// How many segments of `text` are not empty. Long segments are hopped over
// with memchr, which skips a 20 MiB value in a millisecond or two; as soon
// as 64 segments in a row turn out short, the rest is counted byte by byte.
size_t CountSegmentsFast(std::string_view text) {
  constexpr size_t kHops = 64;
  constexpr size_t kShort = 64;  // bytes a segment, on average
  size_t count = 0;
  size_t hops = 0;
  size_t pos = 0;
  size_t window = 0;  // where the last kHops hops began
  while (pos < text.size()) {
    if (hops == kHops) {
      if (pos - window < kHops * kShort) {
        return count + CountShortSegments(text.substr(pos));
      }
      hops = 0;
      window = pos;
    }
    const void* amp = std::memchr(text.data() + pos, '&', text.size() - pos);
    const size_t seg_end =
        amp ? static_cast<size_t>(static_cast<const char*>(amp) - text.data())
            : text.size();
    count += seg_end != pos;
    pos = seg_end + 1;
    ++hops;
  }
  return count;
}

}  // namespace

Decoded DecodeInPlace(char** in, const char* end, char** out,
                      bool watch_semicolon) {
  return watch_semicolon ? DecodeRunFast<true>(in, end, out)
                         : DecodeRunFast<false>(in, end, out);
}

bool DecodeShortSegment(const char* p, const char* end, char* out,
                        ShortSegment* s) {
#if defined(API_WIDE_KERNELS)
  if (wide_kernels) return DecodeShortWide(p, end, out, s);
#endif
  (void)p;
  (void)end;
  (void)out;
  (void)s;
  return false;
}

bool DecodeShortSegmentReference(const char* p, const char* end, char* out,
                                 ShortSegment* s) {
  const char* const amp = std::find(p, end, '&');
  const auto size = static_cast<size_t>(amp - p);
  if (amp == end ? size > 64 : size >= 64) return false;
  if (std::find(p, amp, ';') != amp) return false;
  const char* const eq = std::find(p, amp, '=');
  std::string name(p, eq);
  std::string value(eq == amp ? amp : eq + 1, amp);
  for (std::string* part : {&name, &value}) {
    char* in = part->data();
    char* o = part->data();
    if (DecodeInPlaceReference(&in, part->data() + part->size(), &o, false) !=
        Decoded::kOk) {
      return false;
    }
    part->resize(static_cast<size_t>(o - part->data()));
  }
  std::copy(value.begin(), value.end(),
            std::copy(name.begin(), name.end(), out));
  *s = {size, name.size(), value.size()};
  return true;
}

bool UseWideKernels(bool on) {
#if defined(API_WIDE_KERNELS)
  wide_kernels = on && WideKernelsSupported();
  return wide_kernels;
#else
  (void)on;
  return false;
#endif
}

bool WideKernels() {
#if defined(API_WIDE_KERNELS)
  return wide_kernels;
#else
  return false;
#endif
}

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
    if (end - p < 3 || kHexValue[Byte(p[1])] < 0 || kHexValue[Byte(p[2])] < 0) {
      result = Decoded::kBadEscape;
      break;
    }
    *o++ =
        static_cast<char>(kHexValue[Byte(p[1])] * 16 + kHexValue[Byte(p[2])]);
    p += 2;
  }
  *in = p;
  *out = o;
  return result;
}

size_t EscapedSize(std::string_view s) {
#if defined(API_WIDE_KERNELS)
  if (wide_kernels && s.size() >= kWideFrom) return EscapedSizeWide(s);
#endif
  return EscapedSizeFast(s);
}

namespace {

// The bytes the reference writes as themselves (or "+", for the blank).
bool PlainReference(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == ' ';
}

}  // namespace

size_t EscapedSizeReference(std::string_view s) {
  size_t size = 0;
  for (char c : s) size += PlainReference(c) ? 1 : 3;
  return size;
}

char* WriteEscaped(char* p, std::string_view s) {
  return WriteEscapedFast(p, s);
}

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

size_t CountSegments(std::string_view text) { return CountSegmentsFast(text); }

bool SegmentsAverageAtLeast(std::string_view text, size_t bytes) {
  const size_t most = bytes == 0 ? text.size() : text.size() / bytes;
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    const void* amp = std::memchr(text.data() + pos, '&', text.size() - pos);
    const size_t seg_end =
        amp ? static_cast<size_t>(static_cast<const char*>(amp) - text.data())
            : text.size();
    count += seg_end != pos;
    if (count > most) return false;
    pos = seg_end + 1;
  }
  return true;
}

size_t CountSegmentsReference(std::string_view text) {
  size_t count = 0;
  size_t length = 0;  // of the segment so far
  for (char c : text) {
    if (c == '&') {
      count += length > 0;
      length = 0;
    } else {
      ++length;
    }
  }
  return count + (length > 0);
}

}  // namespace api::codec
