// The request signature: the signing string over all fields in byte order of
// their names, with the shared secret among them, and its MD5 digest as 32
// lowercase hexadecimal digits (the token).
#ifndef API_SIGN_H_
#define API_SIGN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "query.h"

namespace api {

// The 16-byte MD5 digest (RFC 1321) of `data`.
std::array<uint8_t, 16> Md5Digest(std::string_view data);

// The MD5 digest of `data` as 32 lowercase hexadecimal digits.
std::string Md5Data(std::string_view data);

// What GenSignForURL gives: the signing string, its token, and where the
// secret's value stands in the signing string (so an echo can mask exactly
// that span, whatever bytes the secret holds).
struct Signature {
  std::string signing;
  std::string token;
  size_t secret_pos = 0;
  size_t secret_len = 0;
};

// Sets `secret` as the single value of the field "secret", builds
// "name=first value" pairs for every field in ascending unsigned byte order
// of names joined by "&", digests them, and removes "secret" from `fields`.
// The names are sorted here, once: `fields` keeps that order, and keeps it
// up to date for later changes, so WriteQuery does not sort again. Never
// fails.
Signature GenSignForURL(std::string_view secret, QueryValues& fields);

// GenSignForURL in two steps, for a caller with something to do while the
// digest is made: SigningString does all but the digest and leaves `token`
// as 32 bytes for MakeToken, which makes the digest of `signing` in them.
Signature SigningString(std::string_view secret, QueryValues& fields);
void MakeToken(Signature& sig);

// A run's signature and its written query string: what GenSignForURL
// gives, and what WriteQuery writes once "token" is set to the token.
struct SignedQuery {
  Signature sig;
  // The written query string, whole once PutToken has run.
  std::string query;
  // Where the token goes in `query`; npos while `query` is still to be
  // written (by PutToken, from `fields`).
  size_t token_pos = std::string::npos;
  QueryValues fields;       // the fields, kept only while `query` is to come
  bool token_made = false;  // whether sig.token is made already
};

// SigningString on `fields`, which it takes, and the written query string
// with 32 bytes left for the token, made in one walk over the fields in
// name order where that pays: then the token is made as the walk goes (on
// a second thread for a long string), the signing string is decoded from
// the written one, and the fields are freed before it is made. Otherwise
// (names with several values, long values) it keeps the fields for
// PutToken.
SignedQuery SignQuery(std::string_view secret, QueryValues&& fields);

// MakeToken(sq.sig), unless SignQuery made the token as it went.
void MakeToken(SignedQuery& sq);

// Once MakeToken(sq) has run: puts the token into sq.query, or sets the
// field "token" and writes sq.query then.
void PutToken(SignedQuery& sq);

}  // namespace api

#endif  // API_SIGN_H_
