// The request signature: the signing string over all fields in byte order of
// their names, with the shared secret among them, and its MD5 digest as 32
// lowercase hexadecimal digits (the token).
//
// No call throws anything but std::bad_alloc, and none changes anything
// process-wide; distinct objects may be used from distinct threads at once.
#ifndef APISIGN_SIGN_H_
#define APISIGN_SIGN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "export.h"
#include "query.h"

namespace apisign {

// The 16-byte MD5 digest (RFC 1321) of `data`.
APISIGN_EXPORT std::array<uint8_t, 16> Md5Digest(std::string_view data);

// The MD5 digest of `data` as 32 lowercase hexadecimal digits.
APISIGN_EXPORT std::string Md5Data(std::string_view data);

// What GenSignForURL gives: the signing string, its token, and where the
// secret's value stands in the signing string (so an echo can mask exactly
// that span, whatever bytes the secret holds).
struct Signature {
  std::string signing;  // holds the secret: the caller's to wipe (Wipe)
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
APISIGN_EXPORT Signature GenSignForURL(std::string_view secret,
                                       QueryValues& fields);

// What Sign gives: on success the signed query string and its token, `err`
// empty and `failure` kNone; on failure `err`, `failure` and nothing else.
struct SignResult {
  std::string query;
  std::string token;
  std::string err;
  Failure failure = Failure::kNone;
};

// The tool's whole job on a query file's text: trims white space at both
// ends as the tool trims the file, reads the fields, checks `secret`, `t`
// and `token`, signs, sets `token` and writes the fields. A failure's `err`
// is the tool's console line for it, without its last blank and line feed
// ("missing field [t]", "parse src query string failed. [...]"), for a
// program that stands in for the tool; a program's own user is better told
// Describe(failure). `err` never holds a secret's bytes (a bad escape
// inside a secret is quoted as "%******"). What it returns holds no secret.
//
// When it returns, it has left no byte of the secret in a heap block it
// freed, nor in the stack below its caller: it overwrites the 8 KiB below
// its own frame, which hold all the stack its work takes (under 4 KiB).
// It also zeros the vector registers, which a copy may leave secret bytes
// in and which the dynamic linker saves on the stack when a program binds a
// library call on first use: on x86-64 all of them but, on Windows, xmm6-15,
// which the calling convention has every function (Sign's work included)
// hand back as its caller had them; on other processors none. The caller's
// own copy of the text stays the caller's to wipe. May throw
// std::bad_alloc, nothing else.
APISIGN_EXPORT SignResult Sign(std::string_view text);

// Overwrites [p, p + n) with zeros in a way the compiler may not drop, even
// when the memory is freed or goes out of scope right after: for the
// caller's own copies of a secret (Signature::signing, the text given to
// Sign). Wipe(s.data(), s.size()) leaves a std::string's spare capacity as
// it was: wipe s.data() up to s.capacity() for all of it.
APISIGN_EXPORT void Wipe(void* p, size_t n);

}  // namespace apisign

#endif  // APISIGN_SIGN_H_
