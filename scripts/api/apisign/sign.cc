#include "apisign/sign.h"

#include <cassert>
#include <cstring>
#include <utility>

#include "field_store.h"
#include "md5.h"
#include "query_internal.h"
#include "run_checks.h"
#include "secret.h"
#include "sign_internal.h"

namespace apisign {

std::array<uint8_t, 16> Md5Digest(std::string_view data) {
  detail::Md5Stream md5;
  detail::Md5Add(md5, data);
  return detail::Md5Finish(md5);
}

std::string Md5Data(std::string_view data) {
  std::string hex(32, '\0');
  detail::WriteHex(Md5Digest(data), hex.data());
  return hex;
}

void Wipe(void* p, size_t n) { detail::Wipe(p, n); }

namespace detail {

using FieldId = FieldStore::FieldId;

SecretBytes JoinFirstValues(const QueryValues& values, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len) {
  const FieldStore& q = Store(values);
  SecretBytes text;
  if (q.empty()) return text;
  // Each name's piece is "name=value&", of its first value; with every name
  // of one value, sized as WrittenSize sizes.
  size_t total = 0;
  if (q.OneValueEach()) {
    size_t set = 0;
    size_t dropped = 0;
    const std::string_view read = q.Corrections(
        [&](std::string_view name, std::string_view value) {
          set += name.size() + value.size();
        },
        [&](std::string_view name, std::string_view value) {
          dropped += name.size() + value.size();
        });
    total = read.size() - dropped + set + 2 * q.size();
  } else {
    q.ForEachName(
        [&](FieldId f) { total += q.Name(f).size() + q.Value(f).size() + 2; });
  }
  text.resize(total);
  const FieldId mark = q.Find(marked);
  char* const base = text.data();
  char* p = base;
  q.ForEachName([&](FieldId f) {
    const auto [name, value] = q.Field(f);
    std::memcpy(p, name.data(), name.size());
    p += name.size();
    *p++ = '=';
    if (f == mark) {
      if (marked_pos != nullptr) *marked_pos = static_cast<size_t>(p - base);
      if (marked_len != nullptr) *marked_len = value.size();
    }
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
    *p++ = '&';
  });
  assert(p == base + total);
  text.pop_back();
  return text;
}

SecretSignature SignFields(std::string_view secret, QueryValues& fields) {
  // `secret` may lie in the fields: nothing moves before it is set. The
  // signing string takes only the first value, so a secret that is that
  // value already (the run's) is not set again.
  const FieldStore& store = Store(std::as_const(fields));
  const FieldStore::FieldId first = store.Find(kSecretField);
  if (first == FieldStore::kNoField ||
      store.Value(first).data() != secret.data() ||
      store.Value(first).size() != secret.size()) {
    SetField(fields, kSecretField, secret);
  }
  // Room for the token the caller sets next: it grows nothing then.
  Store(fields).Reserve(kTokenField.size() + 32, 1);
  SecretSignature sig;
  sig.token.assign(32, '\0');
  sig.signing =
      JoinFirstValues(fields, kSecretField, &sig.secret_pos, &sig.secret_len);
  DeleteField(fields, kSecretField);
  WriteHex(Md5Digest(View(sig.signing)), sig.token.data());
  return sig;
}

}  // namespace detail

Signature GenSignForURL(std::string_view secret, QueryValues& fields) {
  detail::SecretSignature own = detail::SignFields(secret, fields);
  // The signing string made at its size, in one block and in place: a
  // string assigned from iterators or grown would free a block of the
  // secret's bytes unwiped.
  return Signature{std::string(detail::View(own.signing)), std::move(own.token),
                   own.secret_pos, own.secret_len};
}

}  // namespace apisign
