// Keeping a secret's bytes out of freed memory where a std::string holds
// them: a buffer reused for several texts is wiped whole.
#ifndef APISIGN_WIPED_H_
#define APISIGN_WIPED_H_

#include <string>

#include "secret.h"

namespace apisign::detail {

// Overwrites every byte of the block of `s`, those past its size too (a
// buffer reused for several texts holds older bytes there); `s` is left at
// its capacity, zeros throughout.
inline void WipeBlock(std::string& s) {
  s.resize(s.capacity());
  detail::Wipe(s.data(), s.size());
}

}  // namespace apisign::detail

#endif  // APISIGN_WIPED_H_
