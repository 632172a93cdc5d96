// The query form's operations: reading a query string into QueryValues,
// looking fields up and changing them, and writing the fields back out in
// name order. The byte kernels are in query_codec.*, the container in
// field_store.*, the sort in name_order.*.
#include "apisign/query.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "field_store.h"
#include "name_order.h"
#include "query_codec.h"
#include "query_internal.h"
#include "quote.h"

namespace apisign {
namespace {

using codec::Decoded;
using detail::FieldStore;
using FieldId = FieldStore::FieldId;

// The bad escape at `pct`: the "%" and at most two bytes after it, cut short
// by the end of its name or value.
std::string_view BadSequence(const char* pct, const char* end) {
  return std::string_view(pct,
                          std::min<size_t>(3, static_cast<size_t>(end - pct)));
}

// The live fields in name order: the container's own once it has sorted
// them, else sorted here into `local`.
const std::vector<FieldId>& NameOrder(const FieldStore& q,
                                      std::vector<FieldId>& local) {
  if (const std::vector<FieldId>* order = q.Order()) return *order;
  local = q.LiveByName();
  return local;
}

// Writes every value of every field of `order` (some name came twice): each
// field's piece is "name=value&" for each of its values, sized and then
// written walking the values in the order they were read, each pair at its
// field's next place, kept as an Offset.
template <typename Offset>
void WriteEachValue(const FieldStore& q, const std::vector<FieldId>& order,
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

namespace detail {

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

ReadResult ReadQuery(std::string&& buffer, size_t pos, size_t count) {
  ReadResult result;
  FieldStore& q = Store(result.values);
  q.Adopt(std::move(buffer), pos);
  char* const text = q.BufferData() + pos;
  char* const text_end = text + count;
  // Fields for as many segments as the text has, as long as they are not
  // very short ones: those may well share names (50 MB of "a&" is one
  // name), and the container grows when they do not. Two more for the
  // fields signing sets (the secret again, the token), so that the first
  // SetField does not double a full array.
  constexpr size_t kSetLater = 2;
  const size_t segments = codec::CountSegments(std::string_view(text, count));
  const size_t reserved = std::min(segments, count / 16 + 16);
  // When that is a field for every segment (nearly every file), each goes
  // in as a field of its own, its name not looked up, and the sort at the
  // end finds the names that came twice, where their first eight bytes
  // tie. Shorter segments go through the index, which folds each repeated
  // name as it is read, so that their memory stays bounded.
  const bool unindexed = reserved == segments;
  q.ReserveFields(reserved + kSetLater, !unindexed);
  bool semicolon = false;

  // A segment goes into the container a few segments after it was read:
  // its index place is asked for as soon as its name is decoded, and by the
  // time it is looked up that place is mostly in the cache. A lookup in a
  // large index is otherwise one wait for memory per field.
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
  while (p < text_end) {
    char* const out = o;
    char* const seg = p;
    char* const amp = static_cast<char*>(
        std::memchr(seg, '&', static_cast<size_t>(text_end - seg)));
    char* const seg_end = amp ? amp : text_end;
    p = amp ? seg_end + 1 : text_end;
    if (seg == seg_end) continue;

    void* const eq = std::memchr(seg, '=', static_cast<size_t>(seg_end - seg));
    char* const name_end = eq ? static_cast<char*>(eq) : seg_end;

    // Notes why the name or value did not read at `at` (a ";", or a bad
    // escape reaching to `end` at most) and drops the segment's bytes. A
    // bad escape is reported only when the segment holds no ";" (that drops
    // the segment instead), and only the first in the text. The bytes from
    // `at` on are still as read.
    auto fail = [&](Decoded d, const char* at, const char* end) {
      o = out;
      if (d == Decoded::kSemicolon ||
          std::memchr(at, ';', static_cast<size_t>(seg_end - at)) != nullptr) {
        semicolon = true;
      } else if (result.err.empty()) {
        result.err = BadEscapeText(BadSequence(at, end));
        result.failure = Failure::kBadEscape;
        result.bad_escape_at = static_cast<size_t>(at - text);
      }
    };

    char* in = seg;
    Decoded d = codec::DecodeInPlace(&in, name_end, &o, true);
    if (d != Decoded::kOk) {
      fail(d, in, name_end);
      continue;
    }
    const auto name_len = static_cast<size_t>(o - out);
    if (eq) {
      in = name_end + 1;
      d = codec::DecodeInPlace(&in, seg_end, &o, true);
      if (d != Decoded::kOk) {
        fail(d, in, seg_end);
        continue;
      }
    }
    const auto at = static_cast<size_t>(out - q.BufferData());
    const size_t value_len = static_cast<size_t>(o - out) - name_len;
    if (unindexed) {
      q.AddUnindexed(at, name_len, value_len);
      continue;
    }
    if (waiting == kAhead) insert_oldest();
    const uint32_t hash = FieldStore::Hash(std::string_view(out, name_len));
    q.Prefetch(hash);
    ring[next] = {at, name_len, value_len, hash};
    next = (next + 1) % kAhead;
    ++waiting;
  }
  while (waiting > 0) insert_oldest();
  if (unindexed) q.SortNames();

  // A semicolon anywhere outranks every bad escape.
  if (semicolon) {
    result.err = kSemicolonFailure;
    result.failure = Failure::kSemicolon;
    result.bad_escape_at = std::string_view::npos;
  }
  return result;
}

}  // namespace detail

ReadResult ReadQuery(std::string_view text) {
  return detail::ReadQuery(std::string(text), 0, text.size());
}

std::string_view FirstValue(const QueryValues& values, std::string_view name) {
  const FieldStore& q = detail::Store(values);
  const FieldId f = q.Find(name);
  return f == FieldStore::kNoField ? std::string_view() : q.FirstValue(f);
}

void SetField(QueryValues& values, std::string_view name,
              std::string_view value) {
  FieldStore& q = detail::Store(values);
  q.Set(name, value);
}

void DeleteField(QueryValues& values, std::string_view name) {
  detail::Store(values).Remove(name);
}

std::vector<std::string_view> FieldNames(const QueryValues& values) {
  const FieldStore& q = detail::Store(values);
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

std::string WriteQuery(const QueryValues& values) {
  const FieldStore& q = detail::Store(values);
  if (q.empty()) return {};
  std::vector<FieldId> local;
  const std::vector<FieldId>& order = NameOrder(q, local);
  std::string text;
  if (q.OneValueEach()) {
    // One "name=value&" piece a field, written in name order.
    text.resize(detail::WrittenSize(values) + 1);
    order::WriteInOrder(
        text.data(), order,
        [&q](char* p, FieldId f) {
          return codec::WritePiece(p, q.Name(f), q.FirstValue(f));
        },
        [&q](FieldId f) { q.PrefetchRecord(f); },
        [&q](FieldId f) { q.PrefetchBytes(f); });
  } else {
    // Places in 32 bits where the text surely fits them (each byte held
    // is written as at most three, and each value adds two), which halves
    // their memory.
    if (3 * q.BytesHeld() + 2 * uint64_t{q.ValuesHeld()} <= UINT32_MAX) {
      WriteEachValue<uint32_t>(q, order, text);
    } else {
      WriteEachValue<uint64_t>(q, order, text);
    }
  }
  text.pop_back();
  return text;
}

namespace detail {

size_t WrittenSize(const QueryValues& values) {
  const FieldStore& q = Store(values);
  if (q.empty()) return 0;
  size_t total = 0;
  if (q.OneValueEach()) {
    // Sized from the text read as a whole, less the fields removed or
    // replaced since, plus those set later.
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

std::string JoinFirstValues(const QueryValues& values, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len) {
  const FieldStore& q = Store(values);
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
        std::memcpy(p, name.data(), name.size());
        p += name.size();
        *p++ = '=';
        if (f == mark) {
          if (marked_pos != nullptr)
            *marked_pos = static_cast<size_t>(p - base);
          if (marked_len != nullptr) *marked_len = value.size();
        }
        std::memcpy(p, value.data(), value.size());
        p += value.size();
        *p++ = '&';
        return p;
      },
      [&q](FieldId f) { q.PrefetchRecord(f); },
      [&q](FieldId f) { q.PrefetchBytes(f); });
  text.pop_back();
  return text;
}

}  // namespace detail
}  // namespace apisign
