// The AVX-512 (VBMI2) variant of DecodeInPlace, built only for x86-64 with
// GCC or Clang and APISIGN_SIMD on, and run only where kernels.cc finds the
// processor has it.
#include <immintrin.h>

#include <array>
#include <cstdint>

#include "kernels.h"
#include "query_codec.h"

#define API_AVX512 \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt")))

namespace apisign::detail {
namespace {

constexpr int HexValue(int c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}

// The value of each hexadecimal digit below 0x80, 0x80 for every other byte.
constexpr std::array<uint8_t, 128> kHexDigits = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = HexValue(c) < 0 ? 0x80 : static_cast<uint8_t>(HexValue(c));
  }
  return t;
}();

// The low `n` bits (n <= 64).
inline uint64_t LowBits(size_t n) {
  return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1;
}

// Decodes in place 64 bytes a step, for as long as the blocks hold no bad
// escape (nor a ";" when kWatchSemicolon) and at least 66 bytes are left:
// the caller goes on from where it stops. A step
// loads the block and the two blocks one and two bytes on, so that every
// "%" has its two digits in the same lane; looks the digits up in one table
// of 128 bytes; puts the decoded escapes and the other bytes ("+" made a
// blank) side by side; drops the lanes of the digits with one compress; and
// stores the 64 bytes, of which the first 64 - 2 * (escapes) count. The
// store lies before the next block, and the digits of an escape at the end
// of a block are skipped there.
// One step of DecodeWide on the block `x`, with `x1` and `x2` the blocks
// one and two bytes on (lanes past the text zero): every byte decoded, an
// escape's in the lane of its "%", whose two digits' lanes are to go.
struct WideStep {
  __m512i decoded;
  __mmask64 escapes;  // the lanes of "%"
  bool stop;  // a bad escape (or a ";" when watched): left to the caller
};

template <bool kWatchSemicolon>
API_AVX512 inline WideStep DecodeStep(__m512i x, __m512i x1, __m512i x2,
                                      __m512i digits_low, __m512i digits_high) {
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
API_AVX512 void DecodeWide(char** in, const char* end, char** out) {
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
  // digits in the lanes past it, and is left to the caller.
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

}  // namespace

bool AvxSupported() { return __builtin_cpu_supports("avx"); }

// ymm0-15 and, with AVX-512, zmm0-15 whole.
__attribute__((target("avx"))) void ClearVectorRegistersAvx() {
  __asm__ __volatile__("vzeroall"
                       :
                       :
                       : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6",
                         "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12",
                         "xmm13", "xmm14", "xmm15");
}

// zmm16-31 too, which only AVX-512 code (the C library's copies among it)
// uses.
__attribute__((target("avx512f"))) void ClearVectorRegistersAvx512() {
  __asm__ __volatile__(
      "vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
      "vmovdqa64 %%zmm16, %%zmm17\n\tvmovdqa64 %%zmm16, %%zmm18\n\t"
      "vmovdqa64 %%zmm16, %%zmm19\n\tvmovdqa64 %%zmm16, %%zmm20\n\t"
      "vmovdqa64 %%zmm16, %%zmm21\n\tvmovdqa64 %%zmm16, %%zmm22\n\t"
      "vmovdqa64 %%zmm16, %%zmm23\n\tvmovdqa64 %%zmm16, %%zmm24\n\t"
      "vmovdqa64 %%zmm16, %%zmm25\n\tvmovdqa64 %%zmm16, %%zmm26\n\t"
      "vmovdqa64 %%zmm16, %%zmm27\n\tvmovdqa64 %%zmm16, %%zmm28\n\t"
      "vmovdqa64 %%zmm16, %%zmm29\n\tvmovdqa64 %%zmm16, %%zmm30\n\t"
      "vmovdqa64 %%zmm16, %%zmm31"
      :
      :
      : "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23",
        "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
  ClearVectorRegistersAvx();
}

bool Avx512Supported() {
  return __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") &&
         __builtin_cpu_supports("avx512vbmi2");
}

Decoded DecodeInPlaceAvx512(char** in, const char* end, char** out,
                            bool watch_semicolon) {
  // Below a few bytes a step's fixed cost is more than the word loop's.
  constexpr long kBlocksFrom = 4;
  if (end - *in >= kBlocksFrom) {
    if (watch_semicolon) {
      DecodeWide<true>(in, end, out);
    } else {
      DecodeWide<false>(in, end, out);
    }
  }
  // What the blocks left: a stop, or nothing.
  return DecodeInPlacePortable(in, end, out, watch_semicolon);
}

}  // namespace apisign::detail
