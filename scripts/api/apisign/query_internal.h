// The query form's internal operations: reading in place and sizing. For
// the library and the tool; not installed.
#ifndef APISIGN_DETAIL_QUERY_INTERNAL_H_
#define APISIGN_DETAIL_QUERY_INTERNAL_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "apisign/query.h"
#include "secret.h"
#include "source.h"

namespace apisign::detail {

class FieldStore;

// Where the secrets' values lie in a text being read, so that a bad escape
// inside one is quoted as the echo masks it ("%******"), never by its
// bytes: the spans the echo found (positions in the text read), or else
// found in `written`, the same text as written, when a bad escape needs
// them. With neither, a bad escape is quoted as it stands.
struct SecretSpans {
  const std::vector<Span>* spans = nullptr;
  std::string_view written;
};

// ReadQuery for the `count` bytes of `buffer` from `pos` on, decoded in
// place: the fields keep `buffer` and need no copy of their own. The bytes
// of `buffer` outside those are kept too, untouched; those of the text
// past its decoded fields are zeros.
ReadResult ReadQuery(SecretBytes&& buffer, size_t pos, size_t count,
                     const SecretSpans& secrets = {});
// The same with the fields read into `store`, empty until then, and the
// result's values left empty: no container of its own to allocate.
ReadResult ReadQueryInto(FieldStore& store, SecretBytes&& buffer, size_t pos,
                         size_t count, const SecretSpans& secrets = {});

// The size of WriteQuery(q), without writing it.
size_t WrittenSize(const QueryValues& q);
size_t WrittenSize(const FieldStore& q);

// The failure text for a bad escape: invalid URL escape "<quoted sequence>".
std::string BadEscapeText(std::string_view bad_sequence);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_QUERY_INTERNAL_H_
