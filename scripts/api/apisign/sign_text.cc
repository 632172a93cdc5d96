// Sign: the tool's run on a query file's text, for other programs.
#include <array>
#include <cassert>
#include <cstdint>
#include <string>

#include "apisign/sign.h"
#include "field_store.h"
#include "md5.h"
#include "query_codec.h"
#include "query_internal.h"
#include "run_checks.h"
#include "secret.h"
#include "sign_text.h"
#include "signing_walk.h"
#include "source.h"

namespace apisign {

// Zeros the vector registers first, so that nothing the overwrite calls can
// save them below the bytes it overwrites.
[[gnu::noinline]] void detail::ScrubStackBelow() {
  WipeVectorRegisters();
  char below[kSignScrubDepth];
  Wipe(below, sizeof below);
}

SignResult Sign(std::string_view text) {
  SignResult result = detail::SignUnscrubbed(text);
  detail::ScrubStackBelow();
  return result;
}

// Never inlined into Sign, whose frame must hold nothing of the secret.
[[gnu::noinline]] SignResult detail::SignUnscrubbed(std::string_view text) {
  SignResult result;
  const std::string_view source = TrimSpace(text);
  // The fields are read into a container in this frame, which the scrub
  // covers: no heap block for it.
  detail::FieldStore store;
  ReadResult read =
      detail::ReadQueryInto(store, SecretBytes(source.begin(), source.end()), 0,
                            source.size(), {nullptr, source});
  if (!read.err.empty()) {
    result.err.append(detail::kReadFailure).append(read.err).append("]");
    result.failure = read.failure;
    return result;
  }
  // One walk of the names both feeds the signing string to MD5, piece by
  // piece (the secret read is its own first value, and no caller here sees
  // the signing string), and finds the values the field checks read and
  // the first name after the token's, before which the token is written.
  std::string_view secret;
  std::string_view t;
  std::string_view token_given;
  detail::FieldStore::FieldId after_token = detail::FieldStore::kNoField;
  Md5Stream md5;
  detail::SigningPieces<detail::Md5Out> signing{{&md5}};
  auto visit = [&](detail::FieldStore::FieldId f, std::string_view name,
                   std::string_view value) {
    if (name == detail::kSecretField) secret = value;
    if (name == "t") t = value;
    if (name == detail::kTokenField) token_given = value;
    // Names come in order: the first one after the token's is found once.
    if (after_token == detail::FieldStore::kNoField &&
        name > detail::kTokenField) {
      after_token = f;
    }
    return &signing;
  };
  detail::WalkSigning(store, visit);
  const std::array<uint8_t, 16> digest = Md5Finish(md5);
  if (const Failure failure =
          detail::FieldsFailureOf([&](std::string_view name) {
            return name == detail::kSecretField ? secret
                   : name == "t"                ? t
                                                : token_given;
          });
      failure != Failure::kNone) {
    result.err = detail::FieldsFailureText(failure);
    result.failure = failure;
    return result;
  }
  result.token.assign(32, '\0');
  WriteHex(digest, result.token.data());
  // The query string WriteQuery gives once the secret is removed and the
  // token set, written without changing the fields: the secret's and the
  // token's values (an empty token too) are skipped, and the token's piece
  // goes before the first name after it. Sized for every value read, the
  // skipped ones too, and cut to what was written.
  const std::string_view token = result.token;
  result.query.resize(detail::WrittenSize(store) + 1 +
                      detail::EscapedSize(detail::kTokenField) + token.size() +
                      2);
  char* p = result.query.data();
  store.ForEachInOrder([&](detail::FieldStore::FieldId f) {
    if (f == after_token) p = detail::WritePiece(p, detail::kTokenField, token);
    const auto [name, value] = store.Field(f);
    if (name == detail::kSecretField || name == detail::kTokenField) return;
    p = detail::WritePiece(p, name, value);
  });
  if (after_token == detail::FieldStore::kNoField) {
    p = detail::WritePiece(p, detail::kTokenField, token);
  }
  assert(p <= result.query.data() + result.query.size());
  result.query.resize(static_cast<size_t>(p - result.query.data()) - 1);
  return result;
}

}  // namespace apisign
