// The small-text route of api::Sign (sign_small.h): a short query read,
// checked, signed and written in fixed storage on the stack, each step as the
// general route takes it, with the two result strings as its only heap blocks.
#include "sign_small.h"

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "md5.h"
#include "name_order.h"
#include "platform.h"
#include "query_codec.h"
#include "run_checks.h"

namespace api::detail {
namespace {

// A field read: its name and its value, each a stretch of the route's text.
// Plain data, so that an array of them is not initialised.
struct Field {
  uint64_t key;  // order::PrefixKey(name)
  const char* name;
  const char* value;
  size_t name_size;
  size_t value_size;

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
bool Insert(SortedFields& fields, std::string_view name,
            std::string_view value) {
  const Field f{order::PrefixKey(name), name.data(), value.data(), name.size(),
                value.size()};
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

// Decodes the name or value [begin, end) in place as ReadQuery does, and
// returns its decoded end; null at a ";" or a bad escape. `coded` is the
// text's first "%", "+" or ";": a stretch that ends before it reads as it is
// written, and is left as it is. Names and values are short: the word
// kernel, which has no set-up, decodes them.
char* Decode(char* begin, char* end, const char* coded) {
  if (end <= coded) return end;
  char* in = begin;
  char* out = begin;
  return codec::DecodeInPlacePortable(&in, end, &out, true) ==
                 codec::Decoded::kOk
             ? out
             : nullptr;
}

// The first "%", "+" or ";" in [begin, end), or `end`.
const char* FirstCoded(const char* begin, const char* end) {
  const char* first = end;
  for (const char c : {'%', '+', ';'}) {
    const void* at = std::memchr(begin, c, static_cast<size_t>(first - begin));
    if (at != nullptr) first = static_cast<const char*>(at);
  }
  return first;
}

// Reads the `size` bytes at `text` as ReadQuery reads them, each name and
// value decoded in its own bytes, into `fields`. False where ReadQuery would
// not read cleanly (a ";" or a bad escape), at a name that comes twice and
// at more than kSmallFieldsMax fields.
bool ReadFields(char* text, size_t size, SortedFields& fields) {
  char* const end = text + size;
  const char* const coded = FirstCoded(text, end);
  for (char* p = text; p < end;) {
    char* const seg = p;
    auto* const amp =
        static_cast<char*>(std::memchr(seg, '&', static_cast<size_t>(end - p)));
    char* const seg_end = amp != nullptr ? amp : end;
    p = amp != nullptr ? amp + 1 : end;
    if (seg == seg_end) continue;
    auto* const eq = static_cast<char*>(
        std::memchr(seg, '=', static_cast<size_t>(seg_end - seg)));
    char* const name_end = Decode(seg, eq != nullptr ? eq : seg_end, coded);
    char* const value = eq != nullptr ? eq + 1 : seg_end;
    char* const value_end = Decode(value, seg_end, coded);
    if (name_end == nullptr || value_end == nullptr ||
        fields.count == kSmallFieldsMax ||
        !Insert(fields, {seg, static_cast<size_t>(name_end - seg)},
                {value, static_cast<size_t>(value_end - value)})) {
      return false;
    }
  }
  return true;
}

// The route's buffers that hold the secret: the text decoded in place, the
// signing string and the digest's state. Wiped as the route leaves them, by
// any way out.
struct SecretBuffers {
  // Each field's "name=value&" is at most its segment's bytes and two more,
  // and the segments with an "&" between each two are the text.
  char text[kSmallTextMax];
  char signing[kSmallTextMax + 2 * kSmallFieldsMax];
  Md5Stream md5;
  size_t text_used = 0;
  size_t signing_used = 0;

  SecretBuffers() = default;
  SecretBuffers(const SecretBuffers&) = delete;
  SecretBuffers& operator=(const SecretBuffers&) = delete;
  ~SecretBuffers() {
    platform::Wipe(text, text_used);
    platform::Wipe(signing, signing_used);
    platform::Wipe(&md5, sizeof(md5));
  }
};

constexpr std::string_view kSecret = "secret";
constexpr std::string_view kToken = "token";
constexpr size_t kTokenSize = 32;

// The most the written query string takes: every byte read escaped as three,
// "=" and "&" for each field, and the token's name and value.
constexpr size_t kWrittenMax =
    3 * kSmallTextMax + 2 * (kSmallFieldsMax + 1) + kToken.size() + kTokenSize;

}  // namespace

bool SignSmall(std::string_view source, SignResult& result) {
  if (source.empty() || source.size() > kSmallTextMax) return false;
  SecretBuffers b;
  std::memcpy(b.text, source.data(), source.size());
  b.text_used = source.size();
  SortedFields fields;
  if (!ReadFields(b.text, source.size(), fields)) return false;
  const auto first = [&fields](std::string_view name) {
    const Field* f = Find(fields, name);
    return f != nullptr ? f->Value() : std::string_view();
  };
  if (!FieldsFailureOf(first).empty()) return false;

  // The signing string as JoinFirstValues writes it: every field, the secret
  // among them, as "name=value" in name order joined by "&".
  char* s = b.signing;
  for (const Field& f : fields) {
    std::memcpy(s, f.name, f.name_size);
    s += f.name_size;
    *s++ = '=';
    std::memcpy(s, f.value, f.value_size);
    s += f.value_size;
    *s++ = '&';
  }
  b.signing_used = static_cast<size_t>(s - b.signing);
  Md5Add(b.md5, std::string_view(b.signing, b.signing_used - 1));
  std::string token(kTokenSize, '\0');
  WriteHex(Md5Finish(b.md5), token.data());

  // The written query string as WriteQuery writes it once the secret has
  // gone and the token is set: every other field escaped, in name order.
  if (Field* f = Find(fields, kToken)) {
    f->value = token.data();
    f->value_size = token.size();
  } else {
    Insert(fields, kToken, token);  // room and a new name: never fails
  }
  char written[kWrittenMax];
  char* w = written;
  for (const Field& f : fields) {
    if (f.Name() != kSecret) w = codec::WritePiece(w, f.Name(), f.Value());
  }
  // All but the last piece's "&".
  result.query.assign(written, static_cast<size_t>(w - written) - 1);
  result.token = std::move(token);
  return true;
}

}  // namespace api::detail
