// Sign: the tool's run on a query file's text, for other programs.
#include <cassert>
#include <string>
#include <utility>

#include "apisign/sign.h"
#include "field_store.h"
#include "md5.h"
#include "query_codec.h"
#include "query_internal.h"
#include "run_checks.h"
#include "secret.h"
#include "sign_text.h"
#include "source.h"

namespace apisign {
namespace {

// Overwrites kSignScrubDepth bytes of stack below the caller's frame, where
// the frames of the signing lay.
[[gnu::noinline]] void ScrubStackBelow() {
  char below[detail::kSignScrubDepth];
  detail::Wipe(below, sizeof below);
}

}  // namespace

SignResult Sign(std::string_view text) {
  SignResult result = detail::SignUnscrubbed(text);
  ScrubStackBelow();
  return result;
}

// Never inlined into Sign, whose frame must hold nothing of the secret.
[[gnu::noinline]] SignResult detail::SignUnscrubbed(std::string_view text) {
  SignResult result;
  const std::string_view source = TrimSpace(text);
  ReadResult read = apisign::ReadQuery(source);
  if (!read.err.empty()) {
    detail::MaskBadEscape(read, SecretValueSpans(source));
    result.err.append(detail::kReadFailure).append(read.err).append("]");
    result.failure = read.failure;
    return result;
  }
  QueryValues& fields = read.values;
  if (const Failure failure = detail::FieldsFailure(fields);
      failure != Failure::kNone) {
    result.err = detail::FieldsFailureText(failure);
    result.failure = failure;
    return result;
  }
  // The token is the MD5 of the signing string, fed to it piece by piece
  // as the names are walked: the secret read is its own first value, and
  // no caller here sees the signing string.
  const detail::FieldStore& store = detail::Store(std::as_const(fields));
  Md5Stream md5;
  bool first = true;
  store.ForEachName([&](detail::FieldStore::FieldId f) {
    if (!first) Md5Add(md5, "&");
    first = false;
    Md5Add(md5, store.Name(f));
    Md5Add(md5, "=");
    Md5Add(md5, store.Value(f));
  });
  result.token.assign(32, '\0');
  WriteHex(Md5Finish(md5), result.token.data());
  // The query string WriteQuery gives once the secret is removed and the
  // token set, written without setting it: the token's piece goes before
  // the first name after it (the checks found no token).
  DeleteField(fields, detail::kSecretField);
  const std::string_view token = result.token;
  result.query.resize(detail::WrittenSize(fields) + 1 +
                      codec::EscapedSize(detail::kTokenField) + token.size() +
                      2);
  char* p = result.query.data();
  bool token_written = false;
  store.ForEachInOrder([&](detail::FieldStore::FieldId f) {
    const std::string_view name = store.Name(f);
    if (!token_written && name > detail::kTokenField) {
      p = codec::WritePiece(p, detail::kTokenField, token);
      token_written = true;
    }
    p = codec::WritePiece(p, name, store.Value(f));
  });
  if (!token_written) p = codec::WritePiece(p, detail::kTokenField, token);
  assert(p == result.query.data() + result.query.size());
  result.query.pop_back();
  return result;
}

}  // namespace apisign
