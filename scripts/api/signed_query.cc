// The run's signature and written query string from one walk over the
// fields in name order: the written string is made first, with room for the
// token, and the signing string is decoded from it once the fields are gone.
#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "name_order.h"
#include "query_codec.h"
#include "sign.h"

namespace api {
namespace {

using FieldId = QueryValues::FieldId;

constexpr std::string_view kSecret = "secret";
constexpr std::string_view kToken = "token";
constexpr size_t kTokenSize = 32;

// Fields this long on average (name and value) go the two-walk way: their
// bytes are copied faster than they are decoded, and few fields mean few
// waits for memory. In one walk, the 64 MiB file of bench/e2e.py ran in
// 0.334 s against 0.305 s, and peaked at 2.77 times its size against 2.06.
constexpr size_t kLongField = 256;

// The written query string with room for the token, each piece followed by
// "&", and where the pieces that differ from the signing string's stand.
struct Written {
  std::string text;
  size_t secret_at = 0;     // where the secret's piece would stand
  size_t token_at = 0;      // where the token's piece starts
  size_t token_end = 0;     // and where it ends, after its "&"
  size_t signing_size = 0;  // of the signing string, with a last "&"
  std::string old_token;    // the value the fields had for "token", if any
  bool had_token = false;
};

// Writes the pieces of `q`, each with its one value, in name order, the
// secret's left out and the token's (in place of the old one, if any) with
// its value's bytes left for the token. Walking a million short fields in
// name order means a wait for memory at nearly every field, and this walk
// replaces two: the million-field file of bench/e2e.py runs in 0.194 s
// this way against 0.225 s with the signing string joined in a walk of its
// own (best of 8, same rounds), at the same peak of memory.
Written WriteAround(const QueryValues& q, std::string_view secret) {
  Written w;
  const std::vector<FieldId>& order = *q.Order();
  const FieldId secret_field = q.Find(kSecret);
  // The place of "token" in the name order, and the field found there.
  const size_t token_place = static_cast<size_t>(
      std::lower_bound(
          order.begin(), order.end(), kToken,
          [&q](FieldId f, std::string_view name) { return q.Name(f) < name; }) -
      order.begin());
  const FieldId at_token =
      token_place < order.size() ? order[token_place] : QueryValues::kNoField;
  w.had_token = at_token != QueryValues::kNoField && q.Name(at_token) == kToken;
  if (w.had_token) w.old_token = q.FirstValue(at_token);

  const size_t secret_piece =
      codec::EscapedSize(kSecret) + codec::EscapedSize(secret) + 2;
  const size_t token_piece = kToken.size() + 1 + kTokenSize + 1;
  size_t size = WrittenSize(q) + 1 - secret_piece + token_piece;
  if (w.had_token) {
    size -= codec::EscapedSize(kToken) + codec::EscapedSize(w.old_token) + 2;
  }
  w.text.resize(size);
  char* const base = w.text.data();
  size_t raw = 0;  // the pieces' bytes as the signing string has them
  auto put_token = [&](char* p) {
    w.token_at = static_cast<size_t>(p - base);
    std::memcpy(p, kToken.data(), kToken.size());
    p += kToken.size();
    *p++ = '=';
    p += kTokenSize;
    *p++ = '&';
    w.token_end = static_cast<size_t>(p - base);
    return p;
  };
  char* p = order::WriteInOrder(
      base, order,
      [&](char* p, FieldId f) {
        if (f == secret_field) {
          w.secret_at = static_cast<size_t>(p - base);
          return p;
        }
        if (f == at_token) {
          p = put_token(p);
          if (w.had_token) return p;
        }
        const std::string_view name = q.Name(f);
        const std::string_view value = q.FirstValue(f);
        raw += name.size() + value.size() + 2;
        return codec::WritePiece(p, name, value);
      },
      [&q](FieldId f) { q.PrefetchRecord(f); },
      [&q](FieldId f) { q.PrefetchBytes(f); });
  if (at_token == QueryValues::kNoField) p = put_token(p);
  w.signing_size = raw + kSecret.size() + secret.size() + 2;
  if (w.had_token) w.signing_size += kToken.size() + w.old_token.size() + 2;
  return w;
}

// Appends `text` at `o` and returns its end.
char* Put(char* o, std::string_view text) {
  std::memcpy(o, text.data(), text.size());
  return o + text.size();
}

// How much of the written text is copied into the signing string at a time
// to be decoded there, while it is in the cache. Decoding never makes it
// longer, so the copy reaches at most this far past the decoded bytes.
constexpr size_t kDecodeStep = size_t{16} << 10;

// Appends [from, to) of `text` decoded at `o` and returns its end. Needs
// kDecodeStep bytes of room past that end.
char* PutDecoded(char* o, const std::string& text, size_t from, size_t to) {
  while (from < to) {
    size_t n = std::min(kDecodeStep, to - from);
    // Not into an escape: each "%" of the text has its two digits.
    if (n < to - from) {
      if (text[from + n - 1] == '%') {
        n -= 1;
      } else if (text[from + n - 2] == '%') {
        n -= 2;
      }
    }
    std::memcpy(o, text.data() + from, n);
    char* in = o;
    codec::DecodeInPlace(&in, o + n, &o, false);
    from += n;
  }
  return o;
}

}  // namespace

SignedQuery SignQuery(std::string_view secret, QueryValues&& fields) {
  SignedQuery sq;
  sq.fields = std::move(fields);
  QueryValues& q = sq.fields;
  if (!q.OneValueEach() || q.TextRead().size() >= kLongField * q.size()) {
    sq.sig = SigningString(secret, q);
    return sq;
  }
  SetField(q, kSecret, secret);
  q.SortNames();
  Written w;
  try {
    w = WriteAround(q, secret);
  } catch (const std::bad_alloc&) {
    // The written string is written at the end instead, as large as it is
    // then, so that running out of memory is reported in its own step.
    sq.sig = SigningString(secret, q);
    return sq;
  }
  sq.fields = QueryValues();

  // The signing string: the written pieces decoded, with the secret's piece
  // put in and the token's as it was before signing.
  Signature& sig = sq.sig;
  sig.token.assign(kTokenSize, '\0');
  sig.signing.resize(w.signing_size + kDecodeStep);
  char* const base = sig.signing.data();
  char* o = PutDecoded(base, w.text, 0, w.secret_at);
  o = Put(o, kSecret);
  *o++ = '=';
  sig.secret_pos = static_cast<size_t>(o - base);
  sig.secret_len = secret.size();
  o = Put(o, secret);
  *o++ = '&';
  o = PutDecoded(o, w.text, w.secret_at, w.token_at);
  if (w.had_token) {
    o = Put(o, kToken);
    *o++ = '=';
    o = Put(o, w.old_token);
    *o++ = '&';
  }
  o = PutDecoded(o, w.text, w.token_end, w.text.size());
  sig.signing.resize(static_cast<size_t>(o - base) - 1);  // no last "&"
  sq.query = std::move(w.text);
  sq.query.pop_back();
  sq.token_pos = w.token_at + kToken.size() + 1;
  return sq;
}

void PutToken(SignedQuery& sq) {
  if (sq.token_pos != std::string::npos) {
    std::memcpy(sq.query.data() + sq.token_pos, sq.sig.token.data(),
                kTokenSize);
    return;
  }
  SetField(sq.fields, kToken, sq.sig.token);
  sq.query = WriteQuery(sq.fields);
}

}  // namespace api
