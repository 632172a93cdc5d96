// The tool's last step: the query string written from the signing string,
// which lays every name and value out already in name order, into the
// memory of the text the fields were read from.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "apisign/sign.h"
#include "field_store.h"
#include "name_order.h"
#include "platform.h"
#include "query_codec.h"
#include "query_internal.h"
#include "run_checks.h"
#include "wiped.h"

namespace apisign::detail {
namespace {

using FieldId = FieldStore::FieldId;

// The secret's piece in the signing string: "secret=", its value and the
// "&" after it (past the end when it is the last piece).
constexpr size_t kSecretNameAndEq = kSecretField.size() + 1;

// Whether `signing` holds, in name order, exactly the pieces of q's live
// fields read from the text, plus the secret's piece of `secret_piece`
// bytes: what GenSignForURL made of them. A name read twice, or a field
// set since, does not add up.
bool SigningMatches(const FieldStore& q, std::string_view signing,
                    size_t secret_pos, size_t secret_piece) {
  if (q.Order() == nullptr || !q.OneValueEach() ||
      secret_pos < kSecretNameAndEq) {
    return false;
  }
  uint64_t total = secret_piece;
  for (FieldId f = 0; f < q.FieldCount(); ++f) {
    if (q.Live(f) && q.FromText(f)) {
      total += q.Name(f).size() + q.FirstValue(f).size() + 2;
    }
  }
  return total == uint64_t{signing.size()} + 1;
}

}  // namespace

std::string WriteSignedQuery(QueryValues&& values, Signature&& sig) {
  // Both are used up here, and wiped on every way out: the fields' text by
  // the fields, the signing string below.
  QueryValues fields = std::move(values);
  std::string sign = std::move(sig.signing);
  const WipeOnExit wipe_signing(sign);
  FieldStore& q = Store(fields);
  const size_t secret_piece = kSecretNameAndEq + sig.secret_len + 1;

  // The query string goes into the text's buffer, with the "&" after its
  // last piece, where it fits there (as it does when the file's escapes are
  // written as the tool writes them). That is known before the token is
  // set, so that otherwise the signing string is freed before the token
  // and the query string take any memory, as the run always did.
  bool over_text = q.Find(kTokenField) == FieldStore::kNoField &&
                   SigningMatches(q, sign, sig.secret_pos, secret_piece);
  size_t size = 0;
  if (over_text) {
    const size_t token_piece =
        codec::EscapedSize(kTokenField) + codec::EscapedSize(sig.token) + 2;
    size = q.empty() ? token_piece - 1 : WrittenSize(fields) + token_piece;
    over_text = q.ReadBuffer().capacity() > size;
  }
  if (!over_text) {
    detail::Wipe(sign.data(), sign.size());
    std::string().swap(sign);
    SetField(fields, kTokenField, sig.token);
    return WriteQuery(fields);
  }

  // Names and values are read from the signing string, their lengths from
  // the fields' records, which stay.
  SetField(fields, kTokenField, sig.token);
  std::string& text = q.ReadBuffer();
  if (text.size() <= size) text.resize(size + 1);
  const char* in = sign.data();
  const char* const secret = in + sig.secret_pos - kSecretNameAndEq;
  order::WriteInOrder(
      text.data(), *q.Order(),
      [&](char* p, FieldId f) {
        if (in == secret) in += secret_piece;
        if (!q.FromText(f)) {
          return codec::WritePiece(p, q.Name(f), q.FirstValue(f));
        }
        const size_t name_len = q.Name(f).size();
        const size_t value_len = q.FirstValue(f).size();
        p = codec::WritePiece(p, std::string_view(in, name_len),
                              std::string_view(in + name_len + 1, value_len));
        in += name_len + value_len + 2;
        return p;
      },
      [&q](FieldId f) { q.PrefetchRecord(f); }, [](FieldId) {});

  // Past the query string the buffer still holds text read, the secret's
  // value among it.
  std::string query;
  query.swap(text);
  detail::Wipe(query.data() + size, query.size() - size);
  query.resize(size);
  return query;
}

}  // namespace apisign::detail
