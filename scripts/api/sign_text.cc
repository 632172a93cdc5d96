// Sign: the tool's run on a query file's text, for other programs.
#include <string>
#include <utility>

#include "apisign/sign.h"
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
  ReadResult read = detail::ReadQuery(SecretBytes(source.begin(), source.end()),
                                      0, source.size(), {nullptr, source});
  if (!read.err.empty()) {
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
  detail::SecretSignature sig =
      detail::SignFields(FirstValue(fields, detail::kSecretField), fields);
  SetField(fields, detail::kTokenField, sig.token);
  result.query = WriteQuery(fields);
  result.token = std::move(sig.token);
  return result;
}

}  // namespace apisign
