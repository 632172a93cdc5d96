// The query form's operations: reading a query string into QueryValues,
// looking fields up and changing them, and writing the fields back out in
// name order. The byte kernels are in query_codec.*, the container in
// query_values.*, the sort in name_order.*.
#include "query.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>

#include "name_order.h"
#include "query_codec.h"
#include "quote.h"

namespace api {
namespace {

using codec::Decoded;
using FieldId = QueryValues::FieldId;

// The bad escape at `pct`: the "%" and at most two bytes after it, cut short
// by the end of its name or value.
std::string_view BadSequence(const char* pct, const char* end) {
  return std::string_view(pct,
                          std::min<size_t>(3, static_cast<size_t>(end - pct)));
}

// The live fields in name order: the container's own once it has sorted
// them, else sorted here into `local`.
const std::vector<FieldId>& NameOrder(const QueryValues& q,
                                      std::vector<FieldId>& local) {
  if (const std::vector<FieldId>* order = q.Order()) return *order;
  local = q.LiveByName();
  return local;
}

// Copies the n bytes at `from` to `to` with a few loads and stores for the
// short names and values most fields have, where a call of memcpy would
// cost more than the copy.
inline char* Copy(char* to, const char* from, size_t n) {
  if (n >= 16) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    uint32_t a;
    uint32_t b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else {
    for (size_t i = 0; i < n; ++i) to[i] = from[i];
  }
  return to + n;
}

// The first "&" of the eight bytes at `p`, or null (little-endian only).
inline char* FirstAmp(char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  w ^= 0x2626262626262626u;  // each "&" made a zero byte
  // The lowest byte marked is the first zero byte: a byte above one can be
  // marked wrongly, never one below.
  const uint64_t zeros = (w - 0x0101010101010101u) & ~w & 0x8080808080808080u;
  return zeros == 0 ? nullptr : p + std::countr_zero(zeros) / 8;
}

// Writes every value of every field of `order` (some name came twice): each
// field's piece is "name=value&" for each of its values, sized and then
// written walking the values in the order they were read, each pair at its
// field's next place, kept as an Offset.
template <typename Offset>
void WriteEachValue(const QueryValues& q, const std::vector<FieldId>& order,
                    std::string& text) {
  std::vector<Offset> at(q.FieldCount(), 0);
  q.ForEachValue([&](FieldId f, std::string_view v) {
    at[f] += static_cast<Offset>(codec::EscapedSize(q.Name(f)) +
                                 codec::EscapedSize(v) + 2);
  });
  text.resize(order::PlaceInOrder(order, at));
  char* const base = text.data();
  q.ForEachValue([&](FieldId f, std::string_view v) {
    at[f] = static_cast<Offset>(codec::WritePiece(base + at[f], q.Name(f), v) -
                                base);
  });
}

}  // namespace

bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad) {
  out.assign(in);  // and decoded there: it never gets longer
  char* p = out.data();
  char* o = out.data();
  if (codec::DecodeInPlace(&p, p + in.size(), &o, false) != Decoded::kOk) {
    const auto at = static_cast<size_t>(p - out.data());
    if (bad != nullptr)
      *bad = BadSequence(in.data() + at, in.data() + in.size());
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
  return ReadQuery(std::string(text), 0, text.size());
}

ReadResult ReadQuery(std::string&& buffer, size_t pos, size_t count) {
  ReadResult result;
  QueryValues& q = result.values;
  q.Adopt(std::move(buffer), pos);
  char* const text = q.BufferData() + pos;
  char* const text_end = text + count;
  // Fields for as many segments as the text has, as long as they are not
  // very short ones: those may well share names (50 MB of "a&" is one
  // name), and the container grows when they do not. Two more for the
  // fields signing sets (the secret again, the token): without them the
  // first SetField doubled a full array, and the million-field file of
  // bench/e2e.py peaked at 78.2 MiB instead of 65.5.
  constexpr size_t kSetLater = 2;
  const size_t segments = codec::CountSegments(std::string_view(text, count));
  const size_t reserved = std::min(segments, count / 16 + 16);
  // When that is a field for every segment (nearly every file), each goes
  // in as a field of its own, its name not looked up, and the sort at the
  // end finds the names that came twice, where their first eight bytes
  // tie. Looking each name up in an index as it was read cost a wait for
  // memory a field and the index's memory: the million-field file of
  // bench/e2e.py runs in 0.142 s this way against 0.164 s (best of 10, same
  // rounds). Shorter segments go through the index, which folds each
  // repeated name as it is read: 50 MB of "a&" is one field, where a record
  // a segment and the sort would take twelve times the file.
  const bool unindexed = reserved == segments;
  q.ReserveFields(reserved + kSetLater, !unindexed);
  bool semicolon = false;

  // A segment goes into the container a few segments after it was read:
  // its index place is asked for as soon as its name is decoded, and by the
  // time it is looked up that place is mostly in the cache. A lookup in a
  // large index is otherwise one wait for memory per field. Measured:
  // 100,000 short fields read in 5.8 ms this way against 7.6 ms with each
  // segment looked up as soon as it is read, and the million-field file of
  // bench/e2e.py runs in 0.239 s against 0.256 s.
  constexpr size_t kAhead = 8;  // segments between asking and looking up
  struct Pending {
    size_t at;
    size_t name_len;
    size_t value_len;
    uint32_t hash;
  };
  std::array<Pending, kAhead> ring{};
  size_t next = 0;     // the ring's place for the next segment read
  size_t waiting = 0;  // segments read but not yet in the container
  char* p = text;
  auto insert_oldest = [&] {
    const Pending& f = ring[(next + kAhead - waiting) % kAhead];
    --waiting;
    if (q.AddRead(f.at, f.name_len, f.value_len, f.hash)) {
      // A name came twice: from here on the container lists every segment,
      // those in the container, those waiting, the one just read (not yet
      // in the ring) and those still to read, in a list of the exact size.
      q.ReserveSegments(q.FieldCount() + 1 + waiting + 1 +
                        codec::CountSegments(std::string_view(
                            p, static_cast<size_t>(text_end - p))));
    }
  };

  // Names and values are decoded in place: each segment's name and then its
  // value go where the decoded bytes before them end, never past what has
  // been read.
  char* o = text;
  const bool short_kernel =
      std::endian::native == std::endian::little && codec::WideKernels();
  while (p < text_end) {
    char* const out = o;
    size_t name_len;
    // A segment whose "&" lies within 64 bytes and which holds no ";" nor a
    // bad escape (nearly every segment of a file of many fields) is found
    // and decoded in one AVX-512 step, in place of two memchr calls and two
    // DecodeInPlace calls: the 100,000 short fields of bench/ read in 3.12
    // ms against 4.12 ms (BM_ReadQuery/shape:1, best of 10 in one run), and
    // the million-field file of bench/e2e.py runs in 0.199 s against 0.208 s
    // (best of 10, same rounds). A segment whose "&" is among its first
    // eight bytes ("a&" repeated) goes the long way, from that "&": 1 MiB of
    // "a&" reads in 8.96 ms this way, 10.5 ms through the kernel and 9.11 ms
    // with memchr (BM_ReadQueryKernels/shape:2). Finding every "&" and "="
    // from 64-byte masks of the text in place of the memchr calls did not
    // pay on the short fields: 4.2 ms against 4.1 ms with AVX-512 masks, 6.5
    // ms against 6.2 ms with SSE2 ones.
    char* amp = nullptr;  // the segment's "&", when found already
    codec::ShortSegment s;
    if (short_kernel && text_end - p >= 8 && (amp = FirstAmp(p)) == nullptr &&
        codec::DecodeShortSegment(p, text_end, o, &s)) {
      p = s.size == static_cast<size_t>(text_end - p) ? text_end
                                                      : p + s.size + 1;
      name_len = s.name_size;
      o += s.name_size + s.value_size;
    } else {
      char* const seg = p;
      if (amp == nullptr) {
        amp = static_cast<char*>(
            std::memchr(seg, '&', static_cast<size_t>(text_end - seg)));
      }
      char* const seg_end = amp ? amp : text_end;
      p = amp ? seg_end + 1 : text_end;
      if (seg == seg_end) continue;

      void* const eq =
          std::memchr(seg, '=', static_cast<size_t>(seg_end - seg));
      char* const name_end = eq ? static_cast<char*>(eq) : seg_end;

      // Notes why the name or value did not read at `at` (a ";", or a bad
      // escape reaching to `end` at most) and drops the segment's bytes. A
      // bad escape is reported only when the segment holds no ";" (that drops
      // the segment instead), and only the first in the text. The bytes from
      // `at` on are still as read.
      auto fail = [&](Decoded d, const char* at, const char* end) {
        o = out;
        if (d == Decoded::kSemicolon ||
            std::memchr(at, ';', static_cast<size_t>(seg_end - at)) !=
                nullptr) {
          semicolon = true;
        } else if (result.err.empty()) {
          result.err = BadEscapeText(BadSequence(at, end));
          result.bad_escape_at = static_cast<size_t>(at - text);
        }
      };

      char* in = seg;
      Decoded d = codec::DecodeInPlace(&in, name_end, &o, true);
      if (d != Decoded::kOk) {
        fail(d, in, name_end);
        continue;
      }
      name_len = static_cast<size_t>(o - out);
      if (eq) {
        in = name_end + 1;
        d = codec::DecodeInPlace(&in, seg_end, &o, true);
        if (d != Decoded::kOk) {
          fail(d, in, seg_end);
          continue;
        }
      }
    }
    if (unindexed) {
      q.AddUnindexed(static_cast<size_t>(out - q.BufferData()), name_len,
                     static_cast<size_t>(o - out) - name_len);
      continue;
    }
    if (waiting == kAhead) insert_oldest();
    const uint32_t hash = QueryValues::Hash(std::string_view(out, name_len));
    q.Prefetch(hash);
    ring[next] = {static_cast<size_t>(out - q.BufferData()), name_len,
                  static_cast<size_t>(o - out) - name_len, hash};
    next = (next + 1) % kAhead;
    ++waiting;
  }
  while (waiting > 0) insert_oldest();
  if (unindexed) q.SortNames();

  // A semicolon anywhere outranks every bad escape.
  if (semicolon) {
    result.err = kSemicolonFailure;
    result.bad_escape_at = std::string_view::npos;
  }
  return result;
}

std::string_view FirstValue(const QueryValues& q, std::string_view name) {
  const FieldId f = q.Find(name);
  return f == QueryValues::kNoField ? std::string_view() : q.FirstValue(f);
}

void SetField(QueryValues& q, std::string_view name, std::string_view value) {
  q.Set(name, value);
}

void DeleteField(QueryValues& q, std::string_view name) { q.Remove(name); }

std::vector<std::string_view> FieldNames(const QueryValues& q) {
  std::vector<std::string_view> names;
  names.reserve(q.size());
  if (const std::vector<FieldId>* order = q.Order()) {
    for (FieldId f : *order) names.push_back(q.Name(f));
    return names;
  }
  for (FieldId f = 0; f < q.FieldCount(); ++f) {
    if (q.Live(f)) names.push_back(q.Name(f));
  }
  return names;
}

std::string WriteQuery(const QueryValues& q) {
  if (q.empty()) return {};
  std::vector<FieldId> local;
  const std::vector<FieldId>& order = NameOrder(q, local);
  std::string text;
  if (q.OneValueEach()) {
    // One "name=value&" piece a field, written in name order.
    text.resize(WrittenSize(q) + 1);
    order::WriteInOrder(
        text.data(), order,
        [&q](char* p, FieldId f) {
          return codec::WritePiece(p, q.Name(f), q.FirstValue(f));
        },
        [&q](FieldId f) { q.PrefetchRecord(f); },
        [&q](FieldId f) { q.PrefetchBytes(f); });
  } else {
    // Places in 32 bits where the text surely fits them (each byte held
    // is written as at most three, and each value adds two): a file of 6.2
    // million three-byte names, each twice, peaked at 8.06 times its size
    // this way against 8.44 with 64-bit places.
    if (3 * q.BytesHeld() + 2 * uint64_t{q.ValuesHeld()} <= UINT32_MAX) {
      WriteEachValue<uint32_t>(q, order, text);
    } else {
      WriteEachValue<uint64_t>(q, order, text);
    }
  }
  text.pop_back();
  return text;
}

size_t WrittenSize(const QueryValues& q) {
  if (q.empty()) return 0;
  size_t total = 0;
  if (q.OneValueEach()) {
    // Sized from the text read as a whole, less the fields removed or
    // replaced since, plus those set later. Writing 100,000 short fields
    // takes 4.6 ms this way against 6.0 ms sized name by name
    // (BM_WriteQuery/shape:1), and the million-field file of bench/e2e.py
    // runs in 0.218 s against 0.235 s (best of 10, same rounds).
    total = codec::EscapedSize(q.TextRead()) + 2 * q.size();
    for (FieldId f = 0; f < q.FieldCount(); ++f) {
      const bool live = q.Live(f);
      if (q.FromText(f) == live) continue;  // counted already, or never
      const size_t size =
          codec::EscapedSize(q.Name(f)) + codec::EscapedSize(q.FirstValue(f));
      total = live ? total + size : total - size;
    }
  } else {
    q.ForEachValue([&](FieldId f, std::string_view v) {
      total += codec::EscapedSize(q.Name(f)) + codec::EscapedSize(v) + 2;
    });
  }
  return total - 1;  // the last piece has no "&"
}

std::string JoinFirstValues(const QueryValues& q, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len) {
  if (q.empty()) return {};
  std::vector<FieldId> local;
  const std::vector<FieldId>& order = NameOrder(q, local);
  // Each field's piece is "name=value&".
  size_t total = 0;
  for (FieldId f = 0; f < q.FieldCount(); ++f) {
    if (q.Live(f)) total += q.Name(f).size() + q.FirstValue(f).size() + 2;
  }
  std::string text(total, '\0');
  const FieldId mark = q.Find(marked);
  char* const base = text.data();
  order::WriteInOrder(
      base, order,
      [&](char* p, FieldId f) {
        const std::string_view name = q.Name(f);
        const std::string_view value = q.FirstValue(f);
        p = Copy(p, name.data(), name.size());
        *p++ = '=';
        if (f == mark) {
          if (marked_pos != nullptr)
            *marked_pos = static_cast<size_t>(p - base);
          if (marked_len != nullptr) *marked_len = value.size();
        }
        p = Copy(p, value.data(), value.size());
        *p++ = '&';
        return p;
      },
      [&q](FieldId f) { q.PrefetchRecord(f); },
      [&q](FieldId f) { q.PrefetchBytes(f); });
  text.pop_back();
  return text;
}

}  // namespace api
