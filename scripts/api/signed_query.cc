// The run's signature and written query string from one walk over the
// fields in name order: the written string is made first, with room for the
// token, and the signing string is decoded from it once the fields are gone.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "md5.h"
#include "name_order.h"
#include "platform.h"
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
  // What the walk needs from the fields.
  FieldId secret_field = QueryValues::kNoField;
  FieldId at_token = QueryValues::kNoField;  // the field at the token's place
};

// What the walk has written so far, for the digest that follows it on
// another thread: each value is stored once what it tells is written.
struct Handover {
  static constexpr size_t kUnknown = std::string::npos;
  std::atomic<size_t> done{0};  // bytes of whole pieces
  std::atomic<size_t> secret_at{kUnknown};
  std::atomic<size_t> token_at{kUnknown};
  std::atomic<size_t> token_end{kUnknown};
  std::atomic<bool> finished{false};
};

// How often the walk hands over what it has written.
constexpr size_t kHandOverEvery = size_t{64} << 10;

// Sizes the written string for `q`, with the secret's piece left out and
// the token's (in place of the old one, if any), and takes its memory.
Written LayOut(const QueryValues& q, std::string_view secret) {
  Written w;
  const std::vector<FieldId>& order = *q.Order();
  w.secret_field = q.Find(kSecret);
  // The place of "token" in the name order, and the field found there.
  const size_t token_place = static_cast<size_t>(
      std::lower_bound(
          order.begin(), order.end(), kToken,
          [&q](FieldId f, std::string_view name) { return q.Name(f) < name; }) -
      order.begin());
  w.at_token =
      token_place < order.size() ? order[token_place] : QueryValues::kNoField;
  w.had_token =
      w.at_token != QueryValues::kNoField && q.Name(w.at_token) == kToken;
  if (w.had_token) w.old_token = q.FirstValue(w.at_token);

  const size_t secret_piece =
      codec::EscapedSize(kSecret) + codec::EscapedSize(secret) + 2;
  const size_t token_piece = kToken.size() + 1 + kTokenSize + 1;
  size_t size = WrittenSize(q) + 1 - secret_piece + token_piece;
  if (w.had_token) {
    size -= codec::EscapedSize(kToken) + codec::EscapedSize(w.old_token) + 2;
  }
  w.text.resize(size);
  return w;
}

// Writes the pieces of `q`, each with its one value, in name order, the
// secret's left out and the token's with its value's bytes left for the
// token, handing them over to `h` as it goes. Walking a million short
// fields in name order means a wait for memory at nearly every field, and
// this walk replaces two: the million-field file of bench/e2e.py runs in
// 0.194 s this way against 0.225 s with the signing string joined in a
// walk of its own (best of 8, same rounds), at the same peak of memory.
void WriteAround(const QueryValues& q, std::string_view secret, Written& w,
                 Handover& h) {
  char* const base = w.text.data();
  auto put_token = [&](char* p) {
    const auto at = static_cast<size_t>(p - base);
    std::memcpy(p, kToken.data(), kToken.size());
    p += kToken.size();
    *p++ = '=';
    p += kTokenSize;
    *p++ = '&';
    w.token_at = at;
    w.token_end = static_cast<size_t>(p - base);
    h.token_end.store(w.token_end, std::memory_order_release);
    h.token_at.store(at, std::memory_order_release);
    return p;
  };
  size_t raw = 0;  // the pieces' bytes as the signing string has them
  size_t hand_over_at = kHandOverEvery;
  char* p = order::WriteInOrder(
      base, *q.Order(),
      [&](char* p, FieldId f) {
        const auto at = static_cast<size_t>(p - base);
        if (at >= hand_over_at) {
          h.done.store(at, std::memory_order_release);
          hand_over_at = at + kHandOverEvery;
        }
        if (f == w.secret_field) {
          w.secret_at = at;
          h.secret_at.store(at, std::memory_order_release);
          return p;
        }
        if (f == w.at_token) {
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
  if (w.at_token == QueryValues::kNoField) p = put_token(p);
  w.signing_size = raw + kSecret.size() + secret.size() + 2;
  if (w.had_token) w.signing_size += kToken.size() + w.old_token.size() + 2;
  h.done.store(static_cast<size_t>(p - base), std::memory_order_release);
  h.finished.store(true, std::memory_order_release);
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

// Decodes the first stretch of [from, to) of `text`, at most kDecodeStep
// bytes of it and no escape cut, at `out`, which needs that room. Returns
// where the stretch read ends; *out_end is where the decoded bytes end.
size_t DecodeStretch(const char* text, size_t from, size_t to, char* out,
                     char** out_end) {
  size_t n = std::min(kDecodeStep, to - from);
  // Not into an escape: each "%" of the text has its two digits.
  if (n < to - from) {
    if (text[from + n - 1] == '%') {
      n -= 1;
    } else if (text[from + n - 2] == '%') {
      n -= 2;
    }
  }
  std::memcpy(out, text + from, n);
  char* in = out;
  *out_end = out;
  codec::DecodeInPlace(&in, out + n, out_end, false);
  return from + n;
}

// Appends [from, to) of `text` decoded at `o` and returns its end. Needs
// kDecodeStep bytes of room past that end.
char* PutDecoded(char* o, const std::string& text, size_t from, size_t to) {
  while (from < to) from = DecodeStretch(text.data(), from, to, o, &o);
  return o;
}

// Makes the digest of the signing string as `h` hands the written string
// over: its pieces decoded, with the secret's piece put in and the token's
// as it was before signing. Returns once the walk has finished.
std::array<uint8_t, 16> DigestFollowing(const Written& w,
                                        std::string_view secret, Handover& h) {
  Md5Stream md5;
  // The last byte given is held back: the signing string's last "&" is not
  // part of it.
  char held = 0;
  bool holding = false;
  auto add = [&](std::string_view part) {
    if (part.empty()) return;
    if (holding) Md5Add(md5, std::string_view(&held, 1));
    Md5Add(md5, part.substr(0, part.size() - 1));
    held = part.back();
    holding = true;
  };
  auto add_piece = [&](std::string_view name, std::string_view value) {
    add(name);
    add("=");
    add(value);
    add("&");
  };
  std::array<char, kDecodeStep> decoded;
  const char* const text = w.text.data();
  size_t pos = 0;
  bool secret_added = false;
  bool token_passed = false;
  for (;;) {
    const bool finished = h.finished.load(std::memory_order_acquire);
    const size_t done = h.done.load(std::memory_order_acquire);
    const size_t secret_at = h.secret_at.load(std::memory_order_acquire);
    const size_t token_at = h.token_at.load(std::memory_order_acquire);
    if (!secret_added && pos == secret_at) {
      add_piece(kSecret, secret);
      secret_added = true;
      continue;
    }
    if (!token_passed && pos == token_at) {
      if (w.had_token) add_piece(kToken, w.old_token);
      pos = h.token_end.load(std::memory_order_acquire);
      token_passed = true;
      continue;
    }
    size_t to = done;
    if (!secret_added) to = std::min(to, secret_at);
    if (!token_passed) to = std::min(to, token_at);
    if (pos < to) {
      char* end = nullptr;
      pos = DecodeStretch(text, pos, to, decoded.data(), &end);
      add(std::string_view(decoded.data(),
                           static_cast<size_t>(end - decoded.data())));
      continue;
    }
    if (finished && pos == done && secret_added && token_passed) break;
    std::this_thread::yield();
  }
  return Md5Finish(md5);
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
    w = LayOut(q, secret);
  } catch (const std::bad_alloc&) {
    // The written string is written at the end instead, as large as it is
    // then, so that running out of memory is reported in its own step.
    sq.sig = SigningString(secret, q);
    return sq;
  }
  // The digest follows the walk on a second thread: MD5 takes a little
  // over half as long as the walk, which mostly waits for memory. On the
  // million-field file of bench/e2e.py the two took 50.5 ms together this
  // way against 77.8 ms one after the other (best of 6, timed inside the
  // run), and the run's median time fell from 0.230 s to 0.195 s (16
  // rounds). Writing in two halves on two threads, and sorting so, did
  // not pay: 0.193 s against 0.168 s, and 22.2 ms against 20.7 ms.
  Handover h;
  std::array<uint8_t, 16> digest;
  auto walk = [&] { WriteAround(q, secret, w, h); };
  auto follow = [&] { digest = DigestFollowing(w, secret, h); };
  if (w.text.size() < platform::kShortLine) {
    // A thread would cost more than it saves: the tiny example of
    // examples/ starts none.
    walk();
    follow();
  } else {
    // Each through one reference, which std::function keeps in itself.
    platform::RunBeside([&walk] { walk(); }, [&follow] { follow(); });
  }
  // The fields and the text read go before the signing string is made, so
  // that it takes their place instead of fresh memory: moved out and
  // dropped, since assigning an empty container would keep the text's
  // buffer (a string assigned a short one keeps its own).
  { const QueryValues done = std::move(sq.fields); }
  sq.fields = QueryValues();

  // The signing string: the written pieces decoded, with the secret's piece
  // put in and the token's as it was before signing.
  Signature& sig = sq.sig;
  sig.token.assign(kTokenSize, '\0');
  WriteHex(digest, sig.token.data());
  sq.token_made = true;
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

void MakeToken(SignedQuery& sq) {
  if (!sq.token_made) MakeToken(sq.sig);
  sq.token_made = true;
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
