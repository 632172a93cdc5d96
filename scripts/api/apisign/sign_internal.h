// Signing's internal operations: the signing string's text and a signature
// whose signing string stays in a buffer of the secret's kind. For the
// library and the tool; not installed.
#ifndef APISIGN_DETAIL_SIGN_INTERNAL_H_
#define APISIGN_DETAIL_SIGN_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "apisign/query.h"
#include "secret.h"

namespace apisign::detail {

// Every name with its first value as "name=value"
// pairs joined by "&", names in ascending unsigned byte order, nothing
// escaped: the text a signature is made over. When `marked` is one of the
// names, *marked_pos and *marked_len (if not null) tell where its value
// stands in the text.
SecretBytes JoinFirstValues(const QueryValues& q, std::string_view marked,
                            size_t* marked_pos, size_t* marked_len);

// What SignFields gives: GenSignForURL's Signature, its signing string in
// a buffer of the secret's kind.
struct SecretSignature {
  SecretBytes signing;
  std::string token;
  size_t secret_pos = 0;
  size_t secret_len = 0;
};

// GenSignForURL, the signing string kept as SecretBytes.
SecretSignature SignFields(std::string_view secret, QueryValues& fields);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_SIGN_INTERNAL_H_
