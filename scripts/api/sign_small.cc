// The small-text route of apisign::Sign (sign_small.h): a short query read,
// checked, signed and written in fixed storage on the stack, each step as the
// general route takes it, with the two result strings as its only heap blocks.
#include "sign_small.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "md5.h"
#include "name_order.h"
#include "query_codec.h"
#include "run_checks.h"
#include "secret.h"

namespace apisign::detail {
namespace {

// A field read: its name and its value, each a stretch of the route's text.
// Plain data, so that an array of them is not initialised.
struct Field {
  uint64_t key;  // order::PrefixKey(name)
  const char* name;
  size_t name_size;
  const char* value;
  size_t value_size;
  bool joined;  // the name, "=" and the value lie as one stretch from `name`

  std::string_view Name() const { return {name, name_size}; }
  std::string_view Value() const { return {value, value_size}; }
};

// Fields in ascending unsigned byte order of their names, all distinct, with
// room for one more than the route reads: the token.
struct SortedFields {
  Field at[kSmallFieldsMax + 1];
  size_t count = 0;

  const Field* begin() const { return at; }
  const Field* end() const { return at + count; }
};

// Puts a field in its place among `fields` (a step of an insertion sort);
// false when its name is there already. Needs room for it.
bool Insert(SortedFields& fields, std::string_view name, std::string_view value,
            bool joined) {
  const Field f{order::PrefixKey(name), name.data(),  name.size(),
                value.data(),           value.size(), joined};
  size_t i = fields.count;
  for (; i > 0; --i) {
    const Field& before = fields.at[i - 1];
    if (before.key < f.key) break;
    if (before.key == f.key) {
      const int order = before.Name().compare(name);
      if (order == 0) return false;
      if (order < 0) break;
    }
    fields.at[i] = before;
  }
  fields.at[i] = f;
  ++fields.count;
  return true;
}

// The field named `name`, or null.
Field* Find(SortedFields& fields, std::string_view name) {
  for (size_t i = 0; i < fields.count; ++i) {
    if (fields.at[i].Name() == name) return &fields.at[i];
  }
  return nullptr;
}

// How many bytes of a text are "=", and how many are neither "=", "&" nor
// unreserved: with none of the latter, each name and value reads as it is
// written (no "%", "+" or ";"), and when each "=" is the one a segment is
// split at, each is also written as it is read.
struct ByteCounts {
  size_t equals = 0;
  size_t others = 0;
};

ByteCounts CountBytes(std::string_view text) {
  ByteCounts n;
  // Byte-wide sums over stretches of at most 255 bytes: the loop vectorises
  // with no widening.
  for (size_t at = 0; at < text.size(); at += 255) {
    unsigned char equals = 0;
    unsigned char others = 0;
    for (const char ch : text.substr(at, 255)) {
      const auto c = static_cast<unsigned char>(ch);
      equals += c == '=';
      others += !codec::Unreserved(c) && c != '&' && c != '=';
    }
    n.equals += equals;
    n.others += others;
  }
  return n;
}

// Decodes the name or value [begin, end) in place as ReadQuery does, where
// `decode`, and returns its decoded end; null at a ";" or a bad escape.
// Names and values are short: the word kernel, which has no set-up, decodes
// them.
char* Decode(char* begin, char* end, bool decode) {
  if (!decode) return end;
  char* in = begin;
  char* out = begin;
  return codec::DecodeInPlacePortable(&in, end, &out, true) ==
                 codec::Decoded::kOk
             ? out
             : nullptr;
}

// Reads the `size` bytes at `text` as ReadQuery reads them, each name and
// value decoded in its own bytes unless `decode` is false (the text has
// nothing to decode), into `fields`, and counts the segments split at an "="
// in `*split`. False where ReadQuery would not read cleanly (a ";" or a bad
// escape), at a name that comes twice and at more than kSmallFieldsMax
// fields.
bool ReadFields(char* text, size_t size, bool decode, SortedFields& fields,
                size_t* split) {
  char* const end = text + size;
  for (char* p = text; p < end;) {
    char* const seg = p;
    auto* const amp =
        static_cast<char*>(std::memchr(seg, '&', static_cast<size_t>(end - p)));
    char* const seg_end = amp != nullptr ? amp : end;
    p = amp != nullptr ? amp + 1 : end;
    if (seg == seg_end) continue;
    auto* const eq = static_cast<char*>(
        std::memchr(seg, '=', static_cast<size_t>(seg_end - seg)));
    *split += eq != nullptr;
    char* const name_end = Decode(seg, eq != nullptr ? eq : seg_end, decode);
    char* const value = eq != nullptr ? eq + 1 : seg_end;
    char* const value_end = Decode(value, seg_end, decode);
    if (name_end == nullptr || value_end == nullptr ||
        fields.count == kSmallFieldsMax ||
        !Insert(fields, {seg, static_cast<size_t>(name_end - seg)},
                {value, static_cast<size_t>(value_end - value)},
                name_end == eq)) {
      return false;
    }
  }
  return true;
}

// Copies the `n` bytes at `s` to `p` and returns their end: names and values
// are short, and eight bytes a move (the last one overlapping the one
// before) take fewer steps than a call.
char* Copy(char* p, const char* s, size_t n) {
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(p + i, s + i, 8);
    std::memcpy(p + n - 8, s + n - 8, 8);
  } else {
    for (size_t i = 0; i < n; ++i) p[i] = s[i];
  }
  return p + n;
}

// Writes "name=value&" for `f` at `p`, escaped as WriteQuery escapes, or
// as it is; returns its end.
char* WritePiece(char* p, const Field& f, bool escape) {
  if (escape) return codec::WritePiece(p, f.Name(), f.Value());
  if (f.joined) {
    p = Copy(p, f.name, f.name_size + 1 + f.value_size);
  } else {
    p = Copy(p, f.name, f.name_size);
    *p++ = '=';
    p = Copy(p, f.value, f.value_size);
  }
  *p++ = '&';
  return p;
}

// The route's buffers that hold the secret: the text decoded in place with
// the signing string after it, and the digest's state. Wiped as the route
// leaves them, by any way out.
struct SecretBuffers {
  // Each field's "name=value&" is at most its segment's bytes and two more,
  // and the segments with an "&" between each two are the text: the signing
  // string takes at most kSmallFieldsMax * 2 bytes more than the text.
  char bytes[2 * kSmallTextMax + 2 * kSmallFieldsMax];
  size_t used = 0;  // of bytes
  Md5Stream md5;

  SecretBuffers() = default;
  SecretBuffers(const SecretBuffers&) = delete;
  SecretBuffers& operator=(const SecretBuffers&) = delete;
  ~SecretBuffers() {
    detail::Wipe(bytes, used);
    detail::Wipe(&md5, sizeof(md5));
  }
};

constexpr size_t kTokenSize = 32;

// The most the written query string takes: every byte read escaped as three,
// "=" and "&" for each field, and the token's name and value.
constexpr size_t kWrittenMax = 3 * kSmallTextMax + 2 * (kSmallFieldsMax + 1) +
                               kTokenField.size() + kTokenSize;

}  // namespace

bool SignSmall(std::string_view source, SignResult& result) {
  if (source.empty() || source.size() > kSmallTextMax) return false;
  SecretBuffers b;
  char* const text = b.bytes;
  std::memcpy(text, source.data(), source.size());
  b.used = source.size();
  const ByteCounts counts = CountBytes(source);
  SortedFields fields;
  size_t split = 0;
  if (!ReadFields(text, source.size(), counts.others > 0, fields, &split)) {
    return false;
  }
  const auto first = [&fields](std::string_view name) {
    const Field* f = Find(fields, name);
    return f != nullptr ? f->Value() : std::string_view();
  };
  if (FieldsFailureOf(first) != Failure::kNone) return false;

  // The signing string as JoinFirstValues writes it: every field, the secret
  // among them, as "name=value" in name order joined by "&".
  char* const signing = text + source.size();
  char* s = signing;
  for (const Field& f : fields) s = WritePiece(s, f, false);
  b.used = static_cast<size_t>(s - b.bytes);
  Md5Add(b.md5,
         std::string_view(signing, static_cast<size_t>(s - signing) - 1));
  std::string token(kTokenSize, '\0');
  WriteHex(Md5Finish(b.md5), token.data());

  // The written query string as WriteQuery writes it once the secret has
  // gone and the token is set: every other field escaped, in name order. A
  // text of unreserved bytes split at each "=" is written as it is read.
  if (Field* f = Find(fields, kTokenField)) {
    f->value = token.data();
    f->value_size = token.size();
    f->joined = false;
  } else {
    Insert(fields, kTokenField, token, false);  // room, a new name: never fails
  }
  char written[kWrittenMax];
  char* w = written;
  const bool escape = counts.others > 0 || counts.equals != split;
  for (const Field& f : fields) {
    if (f.Name() != kSecretField) w = WritePiece(w, f, escape);
  }
  // All but the last piece's "&".
  result.query.assign(written, static_cast<size_t>(w - written) - 1);
  result.token = std::move(token);
  return true;
}

}  // namespace apisign::detail
