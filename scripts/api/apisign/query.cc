// The query form's operations: reading a query string into QueryValues,
// looking fields up and changing them, and writing the fields back out in
// name order. The byte kernels are in query_codec.*, the container in
// field_store.*.
#include "apisign/query.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

#include "field_store.h"
#include "kernels.h"
#include "query_codec.h"
#include "query_internal.h"
#include "quote.h"

namespace apisign {
namespace {

using detail::Decoded;
using detail::FieldStore;
using FieldId = FieldStore::FieldId;

// The bad escape at `pct`: the "%" and at most two bytes after it, cut short
// by the end of its name or value.
std::string_view BadSequence(const char* pct, const char* end) {
  return std::string_view(pct,
                          std::min<size_t>(3, static_cast<size_t>(end - pct)));
}

}  // namespace

namespace detail {

std::string BadEscapeText(std::string_view bad_sequence) {
  std::string text = "invalid URL escape ";
  text += QuoteText(bad_sequence);
  return text;
}

ReadResult ReadQuery(SecretBytes&& buffer, size_t pos, size_t count,
                     const SecretSpans& secrets) {
  QueryValues values;
  ReadResult result =
      ReadQueryInto(Store(values), std::move(buffer), pos, count, secrets);
  result.values = std::move(values);
  return result;
}

ReadResult ReadQueryInto(FieldStore& store, SecretBytes&& buffer, size_t pos,
                         size_t count, const SecretSpans& secrets) {
  assert(store.empty());
  assert(pos <= buffer.size() && count <= buffer.size() - pos);
  ReadResult result;
  // A record for each segment, its name and value decoded in place: each
  // segment's name and then its value go where the decoded bytes before
  // them end, never past what has been read.
  // One word each, or two for a text past FieldStore::kNarrowEnd.
  FieldStore::ReadRecords records = store.RecordsFor(pos + count);
  char* const text = buffer.data() + pos;
  char* const text_end = text + count;
  // Two more for the fields signing sets (the secret again, the token),
  // so that neither doubles a full array.
  constexpr size_t kSetLater = 2;
  records.Reserve(detail::CountSegments(std::string_view(text, count)) +
                  kSetLater);
  bool semicolon = false;
  // The first bad escape: where it stands, and its bytes as read (its text
  // is made once it is known whether they are a secret's).
  size_t bad_at = std::string_view::npos;
  char bad[3];
  size_t bad_len = 0;
  const auto decode = detail::KernelsFor(count).decode;
  char* p = text;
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
      } else if (bad_at == std::string_view::npos) {
        const std::string_view seq = BadSequence(at, end);
        bad_at = static_cast<size_t>(at - text);
        bad_len = seq.size();
        std::memcpy(bad, seq.data(), bad_len);
      }
    };

    char* in = seg;
    Decoded d = decode(&in, name_end, &o, true);
    if (d != Decoded::kOk) {
      fail(d, in, name_end);
      continue;
    }
    const char* const value = o;
    if (eq) {
      in = name_end + 1;
      d = decode(&in, seg_end, &o, true);
      if (d != Decoded::kOk) {
        fail(d, in, seg_end);
        continue;
      }
    }
    records.Add(static_cast<uint64_t>(out - buffer.data()),
                static_cast<uint64_t>(value - buffer.data()));
  }
  // Past the decoded fields, the text still holds its last bytes as read
  // (as many as decoding saved): a copy of fields that a removal would not
  // reach.
  Wipe(o, static_cast<size_t>(text_end - o));
  const auto end = static_cast<size_t>(o - buffer.data());
  store.Adopt(std::move(buffer), std::move(records), pos, end);

  // A semicolon anywhere outranks every bad escape.
  if (semicolon) {
    result.err = kSemicolonFailure;
    result.failure = Failure::kSemicolon;
  } else if (bad_at != std::string_view::npos) {
    const bool in_secret =
        secrets.spans != nullptr
            ? InSpans(*secrets.spans, bad_at)
            : !secrets.written.empty() &&
                  InSpans(SecretValueSpans(secrets.written), bad_at);
    result.err = in_secret ? BadEscapeText(std::string("%").append(kMask))
                           : BadEscapeText(std::string_view(bad, bad_len));
    result.failure = Failure::kBadEscape;
    result.bad_escape_at = bad_at;
  }
  return result;
}

}  // namespace detail

ReadResult ReadQuery(std::string_view text) {
  return detail::ReadQuery(detail::SecretBytes(text.begin(), text.end()), 0,
                           text.size());
}

std::string_view FirstValue(const QueryValues& values, std::string_view name) {
  const FieldStore& q = detail::Store(values);
  const FieldId f = q.Find(name);
  return f == FieldStore::kNoField ? std::string_view() : q.Value(f);
}

bool HasField(const QueryValues& values, std::string_view name) {
  return detail::Store(values).Find(name) != FieldStore::kNoField;
}

std::vector<std::string_view> Values(const QueryValues& values,
                                     std::string_view name) {
  const FieldStore& q = detail::Store(values);
  std::vector<std::string_view> found;
  q.ForEachValueOf(name, [&](FieldId f) { found.push_back(q.Value(f)); });
  return found;
}

std::string_view Describe(Failure failure) {
  switch (failure) {
    case Failure::kNone:
      return "no failure";
    case Failure::kBadEscape:
      return "the query has a \"%\" not followed by two hexadecimal digits";
    case Failure::kSemicolon:
      return "the query has a \";\" in a name or value";
    case Failure::kMissingSecret:
      return "the query has no field `secret` with a value";
    case Failure::kMissingT:
      return "the query has no field `t` with a value";
    case Failure::kTokenGiven:
      return "the query has a field `token` with a value already";
  }
  return "unknown failure";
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
  q.ForEachName([&](FieldId f) { names.push_back(q.Name(f)); });
  return names;
}

std::string WriteQuery(const QueryValues& values) {
  const FieldStore& q = detail::Store(values);
  if (q.empty()) return {};
  // One "name=value&" piece a value, in name order.
  std::string text(detail::WrittenSize(values) + 1, '\0');
  char* p = text.data();
  q.ForEachInOrder([&](FieldId f) {
    const auto [name, value] = q.Field(f);
    p = detail::WritePiece(p, name, value);
  });
  assert(p == text.data() + text.size());
  text.pop_back();
  return text;
}

namespace detail {

size_t WrittenSize(const QueryValues& values) {
  return WrittenSize(Store(values));
}

size_t WrittenSize(const FieldStore& q) {
  if (q.empty()) return 0;
  // Sized from the text read as a whole, less the fields removed or
  // replaced since, plus those set later.
  size_t set = 0;
  size_t dropped = 0;
  const std::string_view read = q.Corrections(
      [&](std::string_view name, std::string_view value) {
        set += detail::EscapedSize(name) + detail::EscapedSize(value);
      },
      [&](std::string_view name, std::string_view value) {
        dropped += detail::EscapedSize(name) + detail::EscapedSize(value);
      });
  // Each value's piece is "name=value&"; the last has no "&".
  return detail::EscapedSize(read) - dropped + set + 2 * q.Values() - 1;
}

}  // namespace detail
}  // namespace apisign
