// Test support: the plain references the library's fast paths are held to,
// and the helpers the tests, fuzzers and benchmarks share. Linked into them
// only, never into the library or the tool.
#ifndef APISIGN_TESTS_SUPPORT_REFERENCE_H_
#define APISIGN_TESTS_SUPPORT_REFERENCE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "apisign/kernels.h"
#include "apisign/name_order.h"
#include "apisign/query_codec.h"

namespace apisign::detail {

// The bytes behind a double-quoted literal that uses QuoteText's escapes
// (hex digits in either case); false, with *out untouched, when it is not one.
bool UnquoteText(std::string_view quoted, std::string* out);

// Decodes one name or value ("%XX" escapes, "+" as a blank) into `out`.
// On a bad escape returns false, leaves `out` unspecified and sets `*bad` to
// the offending "%" with at most two bytes after it.
bool DecodeComponent(std::string_view in, std::string& out,
                     std::string_view* bad);

// DecodeInPlace a byte at a time.
Decoded DecodeInPlaceReference(char** in, const char* end, char** out,
                               bool watch_semicolon);
// WriteEscaped a byte at a time.
char* WriteEscapedReference(char* p, std::string_view s);

// Every variant this build has that this processor runs, the portable one
// first, so that tests and benchmarks can hold each against the reference.
std::vector<const Kernels*> AvailableKernels();

// SortByName with std::sort on whole names.
void SortByNameReference(std::vector<uint32_t>& ids, NameOf name,
                         const void* owner);

}  // namespace apisign::detail

#endif  // APISIGN_TESTS_SUPPORT_REFERENCE_H_
