// Finding the value parts of the secrets in a source text: the plain walks
// from one "&" and one "=" to the next, and the kernels that first find, a
// block at a time, the few places where either walk could find something.
#include "secret_scan.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "query.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// x86-64 with GCC or Clang: a kernel for AVX-512BW, chosen at run time.
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define API_SCAN_WIDE 1
#define API_SCAN_WIDE_TARGET __attribute__((target("avx512f,avx512bw")))
#endif

namespace api {
namespace {

constexpr std::string_view kSecret = "secret";

// The longest name that can decode to "secret" escapes every letter.
constexpr size_t kLongestName = 3 * kSecret.size();

bool IsPieceEnd(char c) {
  return c == '&' || c == ';' || c == '\r' || c == '\n';
}

// `name` without blanks, tabs and byte-order marks (U+FEFF) at either end.
std::string_view TrimNameMarks(std::string_view name) {
  static constexpr std::string_view kBom = "\xEF\xBB\xBF";
  for (;;) {
    if (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
      name.remove_prefix(1);
    } else if (name.starts_with(kBom)) {
      name.remove_prefix(kBom.size());
    } else {
      break;
    }
  }
  for (;;) {
    if (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
      name.remove_suffix(1);
    } else if (name.ends_with(kBom)) {
      name.remove_suffix(kBom.size());
    } else {
      return name;
    }
  }
}

// Whether a name that ends just before `eq` could decode and trim to
// "secret", judged by its last bytes: "t", a blank ("+" too), a tab, a
// byte-order mark's last byte, or an escape ("%" and two digits) of any of
// them. Rules out nearly every other name before its start is even looked
// for. `begin` is where the text starts.
bool MayEndSecretName(const char* begin, const char* eq) {
  if (eq - begin < static_cast<std::ptrdiff_t>(kSecret.size())) return false;
  const auto last = static_cast<unsigned char>(eq[-1]);
  if (last == 't' || last == ' ' || last == '+' || last == '\t' ||
      last == 0xBF) {
    return true;
  }
  const bool digit = (last >= '0' && last <= '9') ||
                     (last >= 'a' && last <= 'f') ||
                     (last >= 'A' && last <= 'F');
  return digit && eq[-3] == '%';
}

// Whether a written name could decode and trim to "secret", judged by its
// first byte: "s", a blank ("+" too), a tab, a byte-order mark's first byte,
// or an escape.
bool MayStartSecretName(std::string_view name) {
  if (name.size() < kSecret.size()) return false;
  const auto first = static_cast<unsigned char>(name.front());
  return first == 's' || first == '%' || first == ' ' || first == '+' ||
         first == '\t' || first == 0xEF;
}

// Whether a segment's written name decodes to "secret" (`decoded` is room
// to decode it in).
bool IsSecretSegmentName(std::string_view name, std::string& decoded) {
  std::string_view bad;
  return name == kSecret ||
         (DecodeComponent(name, decoded, &bad) && decoded == kSecret);
}

// Whether a piece's written name decodes and trims to "secret".
bool IsSecretPieceName(std::string_view name, std::string& decoded) {
  std::string_view bad;
  return MayStartSecretName(name) && DecodeComponent(name, decoded, &bad) &&
         TrimNameMarks(decoded) == kSecret;
}

// The value parts of every "&"-separated segment whose name, decoded, is
// "secret" and whose value part is not empty: the secret values a reading
// takes.
std::vector<Span> SegmentSpans(std::string_view source) {
  std::vector<Span> spans;
  std::string decoded;
  size_t pos = 0;
  while (pos <= source.size()) {
    size_t amp = source.find('&', pos);
    if (amp == std::string_view::npos) amp = source.size();
    const std::string_view segment = source.substr(pos, amp - pos);
    // A name that decodes to "secret" starts with "s" or with the escape of
    // one; checking that first keeps the rest off nearly every segment.
    // Only a name this short can be the secret's, so only that far is "="
    // looked for.
    const size_t eq =
        segment.empty() || (segment[0] != 's' && segment[0] != '%')
            ? std::string_view::npos
            : segment.substr(0, kLongestName + 1).find('=');
    if (eq != std::string_view::npos && eq + 1 < segment.size() &&
        eq >= kSecret.size() &&
        IsSecretSegmentName(segment.substr(0, eq), decoded)) {
      spans.push_back({pos + eq + 1, segment.size() - eq - 1});
    }
    pos = amp + 1;
  }
  return spans;
}

// The value parts of the pieces between "&", ";", CR and LF whose name,
// decoded and trimmed of blanks, tabs and byte-order marks, is "secret" and
// whose value part is not empty: secrets as a user may have meant them, on
// lines of their own, after a ";" or behind a byte-order mark.
//
// Goes from one "=" to the next with memchr. Where the bytes before an "="
// could end a secret's name, the name runs back to its piece's start; when
// that walk reaches the previous "=" first, the "=" is not its piece's first
// and starts no value. So every byte is looked at once going forward and at
// most once going back, and only a secret's value is walked to its end.
std::vector<Span> PieceSpans(std::string_view source) {
  std::vector<Span> spans;
  std::string decoded;
  const char* const begin = source.data();
  const char* const end = begin + source.size();
  const char* from = begin;       // where the search for the next "=" starts
  bool from_starts_piece = true;  // whether a piece starts at `from`
  while (from < end) {
    const void* hit = std::memchr(from, '=', static_cast<size_t>(end - from));
    if (hit == nullptr) break;
    const char* const eq = static_cast<const char*>(hit);
    const char* const search_from = from;
    const bool search_from_starts_piece = from_starts_piece;
    from = eq + 1;
    from_starts_piece = false;
    if (!MayEndSecretName(begin, eq)) continue;
    const char* name = eq;
    while (name > search_from && !IsPieceEnd(name[-1])) --name;
    if (name == search_from && !search_from_starts_piece)
      continue;  // not the first "="
    if (!IsSecretPieceName({name, static_cast<size_t>(eq - name)}, decoded)) {
      continue;
    }
    const char* value_end = eq + 1;
    while (value_end < end && !IsPieceEnd(*value_end)) ++value_end;
    if (value_end > eq + 1) {
      spans.push_back({static_cast<size_t>(eq + 1 - begin),
                       static_cast<size_t>(value_end - eq - 1)});
    }
    from = value_end + (value_end < end ? 1 : 0);
    from_starts_piece = true;
  }
  return spans;
}

// The union of the segments' spans and the pieces', in text order.
std::vector<Span> JoinSpans(std::vector<Span> segments,
                            const std::vector<Span>& pieces) {
  if (pieces.empty()) return segments;
  // A piece lies inside one segment, and its value part ends where the
  // segment's does or earlier, so a piece's span either lies inside a
  // segment's span or apart from every one: the union keeps the segments'
  // spans and the pieces' that lie apart.
  std::vector<Span> spans;
  spans.reserve(segments.size() + pieces.size());
  size_t next = 0;  // in segments
  for (const Span& p : pieces) {
    while (next < segments.size() &&
           segments[next].pos + segments[next].len <= p.pos) {
      spans.push_back(segments[next++]);
    }
    const bool inside = next < segments.size() && segments[next].pos <= p.pos;
    if (!inside) spans.push_back(p);
  }
  spans.insert(spans.end(),
               segments.begin() + static_cast<std::ptrdiff_t>(next),
               segments.end());
  return spans;
}

// ---------------------------------------------------------------------------
// The kernels. Each hands over, in text order, the places where one of the
// walks above could find something:
// - a segment's first byte, after an "&", when it is "s" or "%" (the text's
//   first byte is the caller's to look at);
// - an "=" after a byte that may end a secret's name (see MayEndSecretName:
//   "t", " ", "+", a tab, 0xBF, or anything with a "%" three bytes back).
// In a text of ordinary fields nearly no byte is such a place, so a few
// vector compares per 64 bytes take the place of the walks' stop at every
// "&" and "=". The walks' checks run at the places only (Finder below) and
// stay linear on any text: a name's walk back stops at the "=" before it,
// and a secret's value is walked once.

// How many places a kernel hands over at most in one call.
constexpr size_t kBatch = 256;

// Where a kernel goes on from.
struct ScanState {
  size_t pos = 0;  // the next block's start, or the next byte to look at
  // For ScanPlain: the first "&" and the first "=" from `pos` on (the
  // text's size where there is none), once `searched`.
  size_t amp = 0;
  size_t eq = 0;
  bool searched = false;
};

// A kernel: hands over at `out` the places from `state->pos` on (at most
// kBatch), moves `state` on past them and returns how many; it has looked
// at the whole text once `state->pos` reaches the text's size.
using ScanFn = size_t (*)(std::string_view text, ScanState* state, size_t* out);

// Adds the places marked in `places` (bit k: the k-th byte of the block at
// `pos`) at `out` from `count` on; returns the new count.
inline size_t AddPlaces(uint64_t places, size_t pos, size_t* out,
                        size_t count) {
  for (; places != 0; places &= places - 1) {
    out[count++] = pos + static_cast<size_t>(std::countr_zero(places));
  }
  return count;
}

// The 64-byte block at `pos` as the block kernels load it, with the three
// bytes before it: the text itself where all of them are there, or else a
// copy in `pad` with zeros, none of the bytes looked for, outside the text.
inline const char* BlockAt(std::string_view text, size_t pos, char (&pad)[72]) {
  if (pos >= 3 && text.size() - pos >= 64) return text.data() + pos;
  std::memset(pad, 0, sizeof pad);
  const size_t from = pos >= 3 ? pos - 3 : 0;
  const size_t to = std::min(text.size(), pos + 64);
  std::memcpy(pad + 8 - (pos - from), text.data() + from, to - from);
  return pad + 8;
}

// A block kernel with `kPlaces(b)`, the places of the 64-byte block at
// `b` (bit k: byte k), which may read the three bytes before it. Inlined
// into each kernel, so that kPlaces inlines there too, with the kernel's
// instruction set.
template <uint64_t (*kPlaces)(const char*)>
[[gnu::always_inline]] inline size_t ScanBlocks(std::string_view text,
                                                ScanState* state, size_t* out) {
  const char* const p = text.data();
  const size_t n = text.size();
  size_t at = state->pos;
  size_t count = 0;
  while (at < n && count <= kBatch - 64) {
    uint64_t places = 0;
    if (at < 3 || n - at < 64) {
      char pad[72];
      places = kPlaces(BlockAt(text, at, pad));
    } else {
      // Whole blocks of the text, until one holds a place.
      for (const size_t last = n - 64; at <= last; at += 64) {
        places = kPlaces(p + at);
        if (places != 0) break;
      }
      if (places == 0) continue;
    }
    count = AddPlaces(places, at, out, count);
    at += 64;
  }
  state->pos = at;
  return count;
}

#if defined(API_SCAN_WIDE)
API_SCAN_WIDE_TARGET inline uint64_t WideIs(__m512i x, char c) {
  return _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(c));
}

// The places of the block at `b`, from the block and the blocks one and
// three bytes back: a block with no "=" and no "&" before a byte takes two
// compares.
API_SCAN_WIDE_TARGET inline uint64_t WidePlaces(const char* b) {
  const __m512i x = _mm512_loadu_si512(b);
  const __m512i x1 = _mm512_loadu_si512(b - 1);
  const uint64_t after_amp = WideIs(x1, '&');
  const uint64_t eqs = WideIs(x, '=');
  if ((after_amp | eqs) == 0) return 0;
  const uint64_t segments = after_amp & (WideIs(x, 's') | WideIs(x, '%'));
  const __m512i x3 = _mm512_loadu_si512(b - 3);
  const uint64_t pieces =
      eqs & (WideIs(x1, 't') | WideIs(x1, ' ') | WideIs(x1, '+') |
             WideIs(x1, '\t') | WideIs(x1, '\xBF') | WideIs(x3, '%'));
  return segments | pieces;
}

API_SCAN_WIDE_TARGET size_t ScanWide(std::string_view text, ScanState* state,
                                     size_t* out) {
  return ScanBlocks<WidePlaces>(text, state, out);
}

bool WideSupported() {
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512bw");
}
#endif

#if defined(__SSE2__)
inline __m128i Sse2Load(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i Sse2Is(__m128i x, char c) {
  return _mm_cmpeq_epi8(x, _mm_set1_epi8(c));
}

// The places of the 16 bytes at `b`, as WidePlaces finds them.
inline uint64_t Sse2Places(const char* b) {
  const __m128i x = Sse2Load(b);
  const __m128i x1 = Sse2Load(b - 1);
  const __m128i x3 = Sse2Load(b - 3);
  const __m128i segments = _mm_and_si128(
      Sse2Is(x1, '&'), _mm_or_si128(Sse2Is(x, 's'), Sse2Is(x, '%')));
  const __m128i ends = _mm_or_si128(
      _mm_or_si128(_mm_or_si128(Sse2Is(x1, 't'), Sse2Is(x1, ' ')),
                   _mm_or_si128(Sse2Is(x1, '+'), Sse2Is(x1, '\t'))),
      _mm_or_si128(Sse2Is(x1, '\xBF'), Sse2Is(x3, '%')));
  const __m128i pieces = _mm_and_si128(Sse2Is(x, '='), ends);
  return static_cast<uint32_t>(
      _mm_movemask_epi8(_mm_or_si128(segments, pieces)));
}

// The places of the block at `b`: a block with no "=" and no "&" before
// a byte takes two compares a 16 bytes. Four times as fast as the walks on
// short fields, but half as fast as glibc's memchr (AVX2 or wider) where
// "&" and "=" are rare: 55 us against 26 us for the walks on 1 MiB of long
// values in the cache (BM_SecretValueSpans/sse2/shape:0); one pass over a
// 64 MiB file costs a few ms either way.
inline uint64_t Sse2BlockPlaces(const char* b) {
  __m128i any = _mm_setzero_si128();
  for (int k = 0; k < 64; k += 16) {
    any = _mm_or_si128(any, _mm_or_si128(Sse2Is(Sse2Load(b + k), '='),
                                         Sse2Is(Sse2Load(b + k - 1), '&')));
  }
  if (_mm_movemask_epi8(any) == 0) return 0;
  return Sse2Places(b) | Sse2Places(b + 16) << 16 | Sse2Places(b + 32) << 32 |
         Sse2Places(b + 48) << 48;
}

size_t ScanSse2(std::string_view text, ScanState* state, size_t* out) {
  return ScanBlocks<Sse2BlockPlaces>(text, state, out);
}
#endif

// Plain C++ for every processor: from one "&" or "=" to the next with
// memchr, each judged on its own; one walk where there were two, 6.3 ms
// against 11.0 ms on a million short fields.
size_t ScanPlain(std::string_view text, ScanState* state, size_t* out) {
  const char* const p = text.data();
  const size_t n = text.size();
  const auto next = [p, n](char c, size_t from) {
    const void* hit = std::memchr(p + from, c, n - from);
    return hit == nullptr
               ? n
               : static_cast<size_t>(static_cast<const char*>(hit) - p);
  };
  if (!state->searched) {
    state->amp = next('&', state->pos);
    state->eq = next('=', state->pos);
    state->searched = true;
  }
  size_t amp = state->amp;
  size_t eq = state->eq;
  size_t count = 0;
  while (count < kBatch && (amp < n || eq < n)) {
    if (amp < eq) {
      if (amp + 1 < n && (p[amp + 1] == 's' || p[amp + 1] == '%')) {
        out[count++] = amp + 1;
      }
      amp = next('&', amp + 1);
    } else {
      if (MayEndSecretName(p, p + eq)) out[count++] = eq;
      eq = next('=', eq + 1);
    }
  }
  state->amp = amp;
  state->eq = eq;
  state->pos = std::min(amp, eq);
  return count;
}

// The walks' work at the places a kernel hands over, in text order.
struct Finder {
  std::string_view text;
  std::vector<Span> segments;
  std::vector<Span> pieces;
  std::string decoded;
  // An "=" before this lies in the value of a piece named "secret".
  size_t pieces_from = 0;

  void At(size_t pos) {
    if (text[pos] == '=') {
      Piece(pos);
    } else {
      Segment(pos);
    }
  }

  // The segment that starts at `start` (with "s" or "%"), as SegmentSpans
  // looks at it.
  void Segment(size_t start) {
    const size_t n = text.size();
    const size_t limit = std::min(n, start + kLongestName + 1);
    size_t eq = start;
    while (eq < limit && text[eq] != '=' && text[eq] != '&') ++eq;
    if (eq == limit || text[eq] != '=' || eq - start < kSecret.size() ||
        eq + 1 == n || text[eq + 1] == '&' ||
        !IsSecretSegmentName(text.substr(start, eq - start), decoded)) {
      return;
    }
    size_t end = text.find('&', eq + 1);
    if (end == std::string_view::npos) end = n;
    segments.push_back({eq + 1, end - eq - 1});
  }

  // The "=" at `at`, as PieceSpans looks at it. The name's walk back stops
  // at the "=" before, so no byte is walked back over twice.
  void Piece(size_t at) {
    if (at < pieces_from) return;
    const char* const begin = text.data();
    const char* const end = begin + text.size();
    const char* const eq = begin + at;
    if (!MayEndSecretName(begin, eq)) return;
    const char* name = eq;
    while (name > begin && !IsPieceEnd(name[-1]) && name[-1] != '=') --name;
    if (name > begin && name[-1] == '=') return;  // not the first "="
    if (!IsSecretPieceName({name, static_cast<size_t>(eq - name)}, decoded)) {
      return;
    }
    const char* value_end = eq + 1;
    while (value_end < end && !IsPieceEnd(*value_end)) ++value_end;
    if (value_end > eq + 1) {
      pieces.push_back({at + 1, static_cast<size_t>(value_end - eq - 1)});
    }
    pieces_from = static_cast<size_t>(value_end - begin);
  }
};

std::vector<Span> FindSecrets(std::string_view source, ScanFn kernel) {
  Finder finder{source, {}, {}, {}, 0};
  if (!source.empty() && (source[0] == 's' || source[0] == '%')) {
    finder.Segment(0);
  }
  ScanState state;
  size_t places[kBatch];
  while (state.pos < source.size()) {
    const size_t count = kernel(source, &state, places);
    for (size_t i = 0; i < count; ++i) finder.At(places[i]);
  }
  return JoinSpans(std::move(finder.segments), finder.pieces);
}

// The function of `kernel`, or nullptr where it does not run.
ScanFn KernelFunction(scan::Kernel kernel) {
  switch (kernel) {
    case scan::Kernel::kWide:
#if defined(API_SCAN_WIDE)
      return WideSupported() ? ScanWide : nullptr;
#else
      return nullptr;
#endif
    case scan::Kernel::kSse2:
#if defined(__SSE2__)
      return ScanSse2;
#else
      return nullptr;
#endif
    case scan::Kernel::kPlain:
      return ScanPlain;
  }
  return nullptr;
}

ScanFn BestKernel() {
  for (scan::Kernel k : {scan::Kernel::kWide, scan::Kernel::kSse2}) {
    if (ScanFn f = KernelFunction(k)) return f;
  }
  return ScanPlain;
}

}  // namespace

std::vector<Span> SecretValueSpansReference(std::string_view source) {
  return JoinSpans(SegmentSpans(source), PieceSpans(source));
}

// On a million short fields (16 MiB, BM_SecretValueSpans/shape:2, medians
// of 3 in one run) the AVX-512 kernel takes 1.3 ms, the SSE2 one 2.8 ms
// and the memchr one 6.3 ms, where the two walks took 11.0 ms; on 1 MiB of
// long values (shape:0, few "&" and "=") 20, 55 and 19 us against 26 us.
// The 20.5 MiB short file of bench/e2e.py runs in 0.187 s against 0.195 s
// with the walks (best of 8, in the same rounds).
std::vector<Span> SecretValueSpans(std::string_view source) {
  static const ScanFn best = BestKernel();
  return FindSecrets(source, best);
}

namespace scan {

bool Supported(Kernel kernel) { return KernelFunction(kernel) != nullptr; }

std::vector<Span> SecretValueSpans(std::string_view source, Kernel kernel) {
  const ScanFn f = KernelFunction(kernel);
  return FindSecrets(source, f != nullptr ? f : ScanPlain);
}

}  // namespace scan
}  // namespace api
