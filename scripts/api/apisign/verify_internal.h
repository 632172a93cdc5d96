// Verify's stack: the checks that touch the keys run in frames below
// Verify's own, which Verify overwrites (ScrubStackBelow, sign_text.h)
// before it calls the claim and returns.
#ifndef APISIGN_DETAIL_VERIFY_INTERNAL_H_
#define APISIGN_DETAIL_VERIFY_INTERNAL_H_

#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "apisign/verify.h"

namespace apisign::detail {

// What the checks before the claim give: the result so far and, when it is
// valid, the token's canonical form and the claim's expiry.
struct VerifyChecked {
  VerifyResult result;
  std::array<char, 32> token{};  // 32 lowercase hexadecimal digits
  std::chrono::system_clock::time_point expires;
};

// Verify without the overwrite of the stack it used and without the claim.
VerifyChecked VerifyUnscrubbed(std::string_view query,
                               const std::vector<VerifyKey>& keys,
                               const VerifyOptions& options,
                               std::chrono::system_clock::time_point now);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_VERIFY_INTERNAL_H_
