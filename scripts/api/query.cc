// Reading and writing query strings, and the field map they go through.
// Reading finds each segment's "&" and "=" with memchr, decodes names and
// values a word at a time (long ones a 64-byte block at a time), and asks
// for each field's index place a few segments before it goes into the map.
// Writing sizes the text exactly, sorts the names by an 8-byte prefix key
// and writes each field's piece where it belongs, walking the map in its
// own order. The figures quoted are from bench/ (see BENCHMARKS.md).
#include "query.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <utility>

#include "quote.h"

namespace api {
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

enum class Decoded { kOk, kBadEscape, kSemicolon };

inline unsigned char Byte(char c) { return static_cast<unsigned char>(c); }

// Asks for the cache line at `p` ahead of need, to read it or to write it
// (GCC and Clang; elsewhere nothing). For loops whose reads or writes jump
// about a large array: asked a few steps ahead, the waits for memory
// overlap instead of coming one after the other.
inline void PrefetchToRead(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 0);
#else
  (void)p;
#endif
}
inline void PrefetchToWrite(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p, 1);
#else
  (void)p;
#endif
}

// How far ahead the loops above ask.
constexpr size_t kPrefetchAhead = 16;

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

// Writes [from, to) at `o` with each "+" made a blank and returns where it
// ended. Goes eight bytes at a time, so it reads up to seven bytes past
// `to` and writes up to seven past its end (eight when from == to): the
// caller makes sure both are there, on the output side as room that later
// writes overwrite.
char* CopyPlain(const char* from, const char* to, char* o) {
  const size_t n = static_cast<size_t>(to - from);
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

// Gathers the top bits of the eight bytes of a BytesEqual result, shifted
// down to bit 0 of each byte, into the low eight bits, byte k to bit k
// (little-endian loads: byte k is the k-th in memory).
constexpr uint64_t kGatherBits = 0x0102040810204080u;

// Decodes [*in, end) to *out, which has room for end - *in bytes, and moves
// both on. Stops at the first bad escape (*in left on its "%") or, when
// kWatchSemicolon, at a ";" (*in left on it).
//
// Long stretches go 64 bytes at a time: eight loads mark every "%" (and
// ";") of the block in one 64-bit mask, then the runs between them are
// copied eight bytes at a time and each escape decoded, taking the next
// from the mask, so that no step waits on finding the one before. The rest
// goes eight bytes at a time while eight are left: each "+" among them
// becomes a blank, all eight are stored, and the output moves on to the
// first "%" (or ";"), which is then decoded on its own; and the last few
// bytes one at a time.
template <bool kWatchSemicolon>
Decoded DecodeRun(const char** in, const char* end, char** out) {
  const char* p = *in;
  char* o = *out;
  if constexpr (std::endian::native == std::endian::little) {
    // A block and eight bytes more, so that every read and write of a
    // block's runs and escapes stays inside the input and its room.
    while (end - p >= 72) {
      uint64_t stops = 0;  // bit k: p[k] is a "%" (or a ";")
      for (size_t i = 0; i < 8; ++i) {
        uint64_t w;
        std::memcpy(&w, p + 8 * i, 8);
        uint64_t marks = BytesEqual(w, '%');
        if constexpr (kWatchSemicolon) marks |= BytesEqual(w, ';');
        stops |= (((marks >> 7) * kGatherBits) >> 56) << (8 * i);
      }
      const char* run = p;  // the first byte not yet decoded
      while (stops != 0) {
        // No mark falls inside an escape decoded here: neither "%" nor ";"
        // is a hex digit.
        const char* const q = p + std::countr_zero(stops);
        stops &= stops - 1;
        o = CopyPlain(run, q, o);
        if (kWatchSemicolon && *q != '%') {
          *in = q;
          *out = o;
          return Decoded::kSemicolon;
        }
        const int hi = kHexValue[Byte(q[1])];
        const int lo = kHexValue[Byte(q[2])];
        if ((hi | lo) < 0) {
          *in = q;
          *out = o;
          return Decoded::kBadEscape;
        }
        *o++ = static_cast<char>(hi << 4 | lo);
        run = q + 3;
      }
      // The last escape may have ended past the block.
      if (run < p + 64) {
        o = CopyPlain(run, p + 64, o);
        p += 64;
      } else {
        p = run;
      }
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
      const uint64_t blanks = BytesEqual(w, '+') >> 7;
      const uint64_t plain = w ^ (blanks * ('+' ^ ' '));
      std::memcpy(o, &plain, 8);  // room: the output never gets ahead
      if (stops == 0) {
        p += 8;
        o += 8;
        continue;
      }
      const size_t n = FirstMarked(stops);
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

// Decodes the name or value [*in, end) of a segment into `out` (as
// DecodeRun does; `out` is replaced). A part short enough to fit inside the
// string object is decoded right there. A longer one goes through a buffer
// on the stack, a piece at a time, into a string that has room reserved for
// exactly its decoded size (the size it has when every "%" starts an
// escape, as it must for the part to read cleanly): the memory the string
// keeps is the memory it uses, and none of it is written twice.
Decoded DecodePart(const char** in, const char* end, std::string& out) {
  constexpr size_t kInline = 15;  // what std::string holds without a heap block
  constexpr size_t kPiece = 1024;
  const size_t raw = static_cast<size_t>(end - *in);
  if (raw <= kInline) {
    out.resize(raw);
    char* o = out.data();
    const Decoded d = DecodeRun<true>(in, end, &o);
    out.resize(static_cast<size_t>(o - out.data()));
    return d;
  }
  out.clear();
  if (raw > kPiece) {
    const size_t escapes = CountBytes(std::string_view(*in, raw),
                                      [](unsigned char c) { return c == '%'; });
    out.reserve(raw - std::min(raw, 2 * escapes));
  }
  char buffer[kPiece];
  for (;;) {
    const char* const piece_end =
        static_cast<size_t>(end - *in) > kPiece ? *in + kPiece : end;
    char* o = buffer;
    const Decoded d = DecodeRun<true>(in, piece_end, &o);
    out.append(buffer, static_cast<size_t>(o - buffer));
    // An escape cut short by the piece's end is decoded with the next piece.
    if (d == Decoded::kBadEscape && piece_end != end && piece_end - *in < 3)
      continue;
    if (d != Decoded::kOk || *in == end) return d;
  }
}

// The bad escape at `pct`: the "%" and at most two bytes after it, cut short
// by the end of its name or value.
std::string_view BadSequence(const char* pct, const char* end) {
  return std::string_view(pct,
                          std::min<size_t>(3, static_cast<size_t>(end - pct)));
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

// How many segments of `text` are not empty: an upper bound on its fields,
// to size the map with. Long segments are hopped over with memchr, which
// skips a 20 MiB value in a millisecond or two; as soon as 64 segments in a
// row turn out short, the rest is counted byte by byte.
size_t CountSegments(std::string_view text) {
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

size_t EscapedSize(std::string_view s) {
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
// running past its own text into room that the bytes after it fill.
char* WriteEscaped(char* p, std::string_view s) {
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

// The first eight bytes of a name as a big-endian number, zero-padded: two
// names whose keys differ are in the same order as their keys.
uint64_t PrefixKey(std::string_view s) {
  uint64_t k = 0;
  const size_t n = std::min<size_t>(s.size(), 8);
  for (size_t i = 0; i < n; ++i) k |= uint64_t{Byte(s[i])} << (56 - 8 * i);
  return k;
}

// A field's place in the map with the first eight bytes of its name as a
// big-endian number (see PrefixKey): names whose keys differ are in the
// order of their keys. The key is kept as two halves so that the record
// takes 12 bytes, not 16: the sort holds two arrays of them, which at a
// million fields is a fair part of the run's peak memory.
struct Keyed {
  uint32_t key_high;
  uint32_t key_low;
  uint32_t index;  // FieldMap keeps fewer than 2^32 fields

  uint64_t key() const { return uint64_t{key_high} << 32 | key_low; }
};

// Sorts `order` by key and then by whole name. A radix sort on the keys, a
// byte at a time from the lowest, each pass reading the array in order and
// writing each entry straight to its bucket's next place in a second array
// (bytes alike in every key are skipped); then each run of equal keys goes
// to std::sort on the whole names. Sorting in place a byte at a time from
// the top, as this once did, made every move wait on the one before:
// joining 100,000 short fields took 5.8 ms then and takes 2.5 ms now. The
// price is a second array for the length of the sort. std::string compares
// through char_traits<char>, which orders bytes as unsigned char, and a prefix
// comes first: the same order as the keys.
void SortByName(std::vector<Keyed>& order, FieldMap::const_iterator entries) {
  auto by_name = [entries](const Keyed& a, const Keyed& b) {
    return entries[a.index].first < entries[b.index].first;
  };
  const size_t n = order.size();
  if (n <= 64) {
    std::sort(order.begin(), order.end(), [&](const Keyed& a, const Keyed& b) {
      return a.key() != b.key() ? a.key() < b.key() : by_name(a, b);
    });
    return;
  }
  // How many keys hold each value in each of the eight bytes, in one pass.
  std::array<std::array<size_t, 256>, 8> count{};
  for (const Keyed& k : order) {
    for (size_t b = 0; b < 8; ++b) ++count[b][(k.key() >> (8 * b)) & 0xFF];
  }
  std::vector<Keyed> spare(n);
  Keyed* from = order.data();
  Keyed* to = spare.data();
  for (size_t b = 0; b < 8; ++b) {
    // Byte b of the key, taken from the half that holds it.
    const uint32_t Keyed::*half = b < 4 ? &Keyed::key_low : &Keyed::key_high;
    const int shift = static_cast<int>(8 * (b % 4));
    if (count[b][(from[0].*half >> shift) & 0xFF] == n) continue;  // all alike
    std::array<size_t, 256> next;
    size_t at = 0;
    for (size_t d = 0; d < 256; ++d) {
      next[d] = at;
      at += count[b][d];
    }
    for (size_t i = 0; i < n; ++i) {
      to[next[(from[i].*half >> shift) & 0xFF]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != order.data()) order.swap(spare);
  spare = std::vector<Keyed>();

  // Names longer than eight bytes can share a key: order them by name.
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && order[j].key() == order[i].key()) ++j;
    if (j - i > 1) std::sort(order.data() + i, order.data() + j, by_name);
    i = j;
  }
}

// Lays out the pieces of a text, one per field, in ascending unsigned byte
// order of names, `piece_size(name, values)` bytes each. Fills at[i] with
// where the piece of the i-th field in the map's own order starts, and
// returns the size of them all.
//
// The caller then writes the pieces walking the map in its own order: its
// reads run through memory in order and only its writes jump about, which
// costs far less than reading a million fields in name order. The sort's
// array is made first and freed on return, so that the text made next can
// take its place in the heap.
template <typename PieceSize>
size_t LayOutInNameOrder(const FieldMap& fields, PieceSize piece_size,
                         std::vector<size_t>& at) {
  std::vector<Keyed> order(fields.size());
  uint32_t index = 0;
  for (const auto& [name, values] : fields) {
    const uint64_t key = PrefixKey(name);
    order[index] = {static_cast<uint32_t>(key >> 32),
                    static_cast<uint32_t>(key), index};
    ++index;
  }
  at.resize(fields.size());
  size_t i = 0;
  for (const auto& [name, values] : fields) at[i++] = piece_size(name, values);
  SortByName(order, fields.begin());
  size_t total = 0;
  const size_t n = order.size();
  for (size_t j = 0; j < n; ++j) {
    if (j + kPrefetchAhead < n)
      PrefetchToWrite(&at[order[j + kPrefetchAhead].index]);
    const size_t size = at[order[j].index];
    at[order[j].index] = total;
    total += size;
  }
  return total;
}

// The text of one piece per field in ascending unsigned byte order of names,
// laid out by LayOutInNameOrder (which fills `at`): `write_piece(p, name,
// values)` writes a field's piece, always ending in "&", at p, and the text
// is all the pieces but the very last "&". The pieces are written walking
// the map in its own order, each at its place.
template <typename PieceSize, typename WritePiece>
std::string WriteInNameOrder(const FieldMap& fields, PieceSize piece_size,
                             WritePiece write_piece, std::vector<size_t>& at) {
  const size_t total = LayOutInNameOrder(fields, piece_size, at);
  if (total == 0) return {};
  std::string text(total, '\0');
  char* const base = text.data();
  const size_t n = at.size();
  size_t i = 0;
  for (const auto& [name, values] : fields) {
    if (i + kPrefetchAhead < n) PrefetchToWrite(base + at[i + kPrefetchAhead]);
    write_piece(base + at[i++], name, values);
  }
  text.pop_back();
  return text;
}

// The 32-bit hash the field index works with.
//
// Eight bytes at a time, each word mixed in with a multiply (the last word
// overlapping the one before it, names under eight bytes read in two
// overlapping halves or three single bytes, so there is no byte loop), and
// the murmur3 finaliser at the end so that every input bit reaches the top
// bits that Home uses. On a million names of a few bytes it takes 3.6 ns a
// name against std::hash's 9.9 ns, with as short probes.
uint32_t NameHash(std::string_view name) {
  constexpr uint64_t kMul = 0x9E3779B97F4A7C15u;
  const size_t n = name.size();
  const char* const p = name.data();
  auto load = [](const char* at, size_t bytes) {
    uint64_t w = 0;
    std::memcpy(&w, at, bytes);  // bytes is 4 or 8: a plain load
    return w;
  };
  uint64_t h = n * kMul;
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      h = (h ^ load(p + i, 8)) * kMul;
      h ^= h >> 29;
    }
    h = (h ^ load(p + n - 8, 8)) * kMul;
  } else if (n >= 4) {
    h = (h ^ (load(p, 4) | load(p + n - 4, 4) << 32)) * kMul;
  } else if (n > 0) {
    h = (h ^ (uint64_t{Byte(p[0])} | uint64_t{Byte(p[n / 2])} << 8 |
              uint64_t{Byte(p[n - 1])} << 16)) *
        kMul;
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 33;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

// ---------------------------------------------------------------------------
// FieldMap

std::ptrdiff_t FieldMap::Position(Slot s) {
  return static_cast<std::ptrdiff_t>(s.index) - 1;
}

size_t FieldMap::Home(uint32_t hash) const {
  // The hash scaled to the index's size: any size works, not only powers of
  // two, and every bit of the hash counts.
  return static_cast<size_t>((uint64_t{hash} * slots_.size()) >> 32);
}

size_t FieldMap::Probe(std::string_view name, uint32_t hash) const {
  const size_t count = slots_.size();
  size_t at = Home(hash);
  for (;;) {
    const Slot s = slots_[at];
    if (s.index == 0) return at;
    if (s.hash == hash && entries_[s.index - 1].first == name) return at;
    if (++at == count) at = 0;
  }
}

void FieldMap::Rebuild(size_t slot_count) {
  std::vector<Slot> old(slot_count);
  old.swap(slots_);
  for (const Slot& s : old) {
    if (s.index == 0) continue;
    size_t at = Home(s.hash);
    while (slots_[at].index != 0) {
      if (++at == slot_count) at = 0;
    }
    slots_[at] = s;
  }
}

uint32_t FieldMap::Hash(std::string_view name) { return NameHash(name); }

void FieldMap::Prefetch(uint32_t hash) const {
  if (!slots_.empty()) PrefetchToRead(&slots_[Home(hash)]);
}

void FieldMap::reserve(size_t count) {
  entries_.reserve(count);
  const size_t want = count + count / 4 + 1;  // see PlaceFor
  if (want > slots_.size()) Rebuild(want);
}

FieldMap::iterator FieldMap::Add(std::string&& name, uint32_t hash, size_t at) {
  // Positions are kept in 32 bits; four billion fields would need hundreds
  // of gigabytes anyway.
  if (entries_.size() >= UINT32_MAX - 1) std::abort();
  entries_.emplace_back(std::move(name), std::vector<std::string>());
  slots_[at] = Slot{hash, static_cast<uint32_t>(entries_.size())};
  return entries_.end() - 1;
}

FieldMap::iterator FieldMap::find(std::string_view name) {
  if (slots_.empty()) return end();
  const Slot s = slots_[Probe(name, NameHash(name))];
  return s.index == 0 ? end() : begin() + Position(s);
}

FieldMap::const_iterator FieldMap::find(std::string_view name) const {
  if (slots_.empty()) return end();
  const Slot s = slots_[Probe(name, NameHash(name))];
  return s.index == 0 ? end() : begin() + Position(s);
}

size_t FieldMap::PlaceFor(std::string_view name, uint32_t hash) {
  if (!slots_.empty()) {
    const size_t at = Probe(name, hash);
    if (slots_[at].index != 0) return at;
    // Room for one more: at most four fields in five places, so that
    // probes stay short.
    if ((entries_.size() + 1) * 5 <= slots_.size() * 4) return at;
  }
  Rebuild(std::max<size_t>(8, 2 * slots_.size()));
  return Probe(name, hash);
}

std::pair<FieldMap::iterator, bool> FieldMap::try_emplace(std::string&& name,
                                                          uint32_t hash) {
  const size_t at = PlaceFor(name, hash);
  if (slots_[at].index != 0) return {begin() + Position(slots_[at]), false};
  return {Add(std::move(name), hash, at), true};
}

std::pair<FieldMap::iterator, bool> FieldMap::emplace(
    std::string_view name, std::vector<std::string> values) {
  const uint32_t hash = NameHash(name);
  const size_t at = PlaceFor(name, hash);
  if (slots_[at].index != 0) return {begin() + Position(slots_[at]), false};
  const iterator it = Add(std::string(name), hash, at);
  it->second = std::move(values);
  return {it, true};
}

std::vector<std::string>& FieldMap::operator[](std::string_view name) {
  const uint32_t hash = NameHash(name);
  const size_t at = PlaceFor(name, hash);
  if (slots_[at].index != 0) return entries_[slots_[at].index - 1].second;
  return Add(std::string(name), hash, at)->second;
}

std::vector<std::string>& FieldMap::at(std::string_view name) {
  const iterator it = find(name);
  if (it == end()) std::abort();
  return it->second;
}

const std::vector<std::string>& FieldMap::at(std::string_view name) const {
  const const_iterator it = find(name);
  if (it == end()) std::abort();
  return it->second;
}

size_t FieldMap::erase(std::string_view name) {
  if (slots_.empty()) return 0;
  size_t hole = Probe(name, NameHash(name));
  if (slots_[hole].index == 0) return 0;
  const size_t gone = slots_[hole].index - 1;

  // Close the hole in the index: move back each later place of the same
  // run whose home is not between the hole and itself.
  const size_t count = slots_.size();
  for (size_t at = hole;;) {
    if (++at == count) at = 0;
    const Slot s = slots_[at];
    if (s.index == 0) break;
    const size_t home = Home(s.hash);
    const bool stays =
        hole <= at ? hole < home && home <= at : hole < home || home <= at;
    if (!stays) {
      slots_[hole] = s;
      hole = at;
    }
  }
  slots_[hole] = Slot{};

  // The last field takes the place of the one removed.
  const size_t last = entries_.size() - 1;
  if (gone != last) {
    const std::string& moved = entries_[last].first;
    slots_[Probe(moved, NameHash(moved))].index =
        static_cast<uint32_t>(gone + 1);
    entries_[gone] = std::move(entries_[last]);
  }
  entries_.pop_back();
  return 1;
}

bool operator==(const FieldMap& a, const FieldMap& b) {
  if (a.size() != b.size()) return false;
  for (const FieldMap::value_type& e : a) {
    const FieldMap::const_iterator it = b.find(e.first);
    if (it == b.end() || it->second != e.second) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Reading and writing

bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad) {
  out.resize(in.size());  // decoding never makes a component longer
  const char* p = in.data();
  char* o = out.data();
  if (DecodeRun<false>(&p, in.data() + in.size(), &o) != Decoded::kOk) {
    if (bad != nullptr) *bad = BadSequence(p, in.data() + in.size());
    return false;
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return true;
}

std::string BadEscapeText(std::string_view bad_sequence) {
  std::string text = "invalid URL escape ";
  text += QuoteText(bad_sequence);
  return text;
}

ReadResult ReadQuery(std::string_view text) {
  ReadResult result;
  FieldMap& fields = result.values.fields;
  fields.reserve(CountSegments(text));
  bool semicolon = false;

  // A clean segment goes into the map a few segments after it was read:
  // its index place is asked for as soon as its name is decoded, and by the
  // time it is looked up that place is mostly in the cache. A lookup in a
  // large map is otherwise one wait for memory per field, and that was most
  // of the time reading a million short fields took. Asking a few steps
  // ahead, evenly, works better than asking for a batch of places at once:
  // a burst of requests overruns what the processor keeps in flight.
  constexpr size_t kAhead = 8;  // segments between asking and looking up
  struct Pending {
    std::string name;  // moved into the map only when new
    std::string value;
    uint32_t hash = 0;
  };
  std::array<Pending, kAhead> ring;
  size_t next = 0;     // the ring's place for the next segment read
  size_t waiting = 0;  // segments read but not yet in the map
  auto insert_oldest = [&] {
    Pending& f = ring[(next + kAhead - waiting) % kAhead];
    const FieldMap::iterator it =
        fields.try_emplace(std::move(f.name), f.hash).first;
    it->second.push_back(std::move(f.value));
    --waiting;
  };

  const char* p = text.data();
  const char* const text_end = p + text.size();
  while (p < text_end) {
    const char* const seg = p;
    const void* amp =
        std::memchr(seg, '&', static_cast<size_t>(text_end - seg));
    const char* const seg_end = amp ? static_cast<const char*>(amp) : text_end;
    p = amp ? seg_end + 1 : text_end;
    if (seg == seg_end) continue;

    const void* eq = std::memchr(seg, '=', static_cast<size_t>(seg_end - seg));
    const char* const name_end = eq ? static_cast<const char*>(eq) : seg_end;

    // Notes why the name or value [at, end) did not read; the segment is
    // then dropped. A bad escape is reported only when the segment holds no
    // ";" (that drops the segment instead), and only the first in the text.
    auto note_failure = [&](Decoded d, const char* at, const char* end) {
      if (d == Decoded::kSemicolon ||
          std::memchr(seg, ';', static_cast<size_t>(seg_end - seg)) !=
              nullptr) {
        semicolon = true;
      } else if (result.err.empty()) {
        result.err = BadEscapeText(BadSequence(at, end));
        result.bad_escape_at = static_cast<size_t>(at - text.data());
      }
    };

    if (waiting == kAhead) insert_oldest();
    Pending& f = ring[next];
    std::string& name = f.name;
    const char* in = seg;
    Decoded d = DecodePart(&in, name_end, name);
    if (d != Decoded::kOk) {
      note_failure(d, in, name_end);
      continue;
    }

    std::string& value = f.value;
    value.clear();
    if (eq) {
      in = name_end + 1;
      d = DecodePart(&in, seg_end, value);
      if (d != Decoded::kOk) {
        note_failure(d, in, seg_end);
        continue;
      }
    }
    f.hash = FieldMap::Hash(name);
    fields.Prefetch(f.hash);
    next = (next + 1) % kAhead;
    ++waiting;
  }
  while (waiting > 0) insert_oldest();

  // A semicolon anywhere outranks every bad escape.
  if (semicolon) {
    result.err = kSemicolonFailure;
    result.bad_escape_at = std::string_view::npos;
  }
  return result;
}

std::string_view FirstValue(const QueryValues& q, std::string_view name) {
  auto it = q.fields.find(name);
  if (it == q.fields.end() || it->second.empty()) return {};
  return it->second.front();
}

void SetField(QueryValues& q, std::string_view name, std::string value) {
  std::vector<std::string>& values = q.fields[name];
  values.clear();
  values.push_back(std::move(value));
}

void DeleteField(QueryValues& q, std::string_view name) {
  q.fields.erase(name);
}

std::vector<std::string_view> FieldNames(const QueryValues& q) {
  std::vector<std::string_view> names;
  names.reserve(q.fields.size());
  for (const auto& [name, values] : q.fields) names.push_back(name);
  return names;
}

std::string WriteQuery(const QueryValues& q) {
  // Each field's piece is "name=value&" for each of its values.
  std::vector<size_t> at;
  return WriteInNameOrder(
      q.fields,
      [](const std::string& name, const std::vector<std::string>& values) {
        const size_t pair = EscapedSize(name) + 2;
        size_t size = 0;
        for (const std::string& v : values) size += pair + EscapedSize(v);
        return size;
      },
      [](char* p, const std::string& name,
         const std::vector<std::string>& values) {
        for (const std::string& v : values) {
          p = WriteEscaped(p, name);
          *p++ = '=';
          p = WriteEscaped(p, v);
          *p++ = '&';
        }
      },
      at);
}

std::string JoinFirstValues(const QueryValues& q, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len) {
  const FieldMap& fields = q.fields;
  // Each field's piece is "name=value&".
  std::vector<size_t> at;
  std::string text = WriteInNameOrder(
      fields,
      [](const std::string& name, const std::vector<std::string>& values) {
        return name.size() + 1 + (values.empty() ? 0 : values.front().size()) +
               1;
      },
      [](char* p, const std::string& name,
         const std::vector<std::string>& values) {
        p = std::copy(name.begin(), name.end(), p);
        *p++ = '=';
        if (!values.empty()) {
          p = std::copy(values.front().begin(), values.front().end(), p);
        }
        *p = '&';
      },
      at);

  const FieldMap::const_iterator it = fields.find(marked);
  if (it != fields.end()) {
    if (marked_pos != nullptr) {
      *marked_pos =
          at[static_cast<size_t>(it - fields.begin())] + it->first.size() + 1;
    }
    if (marked_len != nullptr) {
      *marked_len = it->second.empty() ? 0 : it->second.front().size();
    }
  }
  return text;
}

}  // namespace api
