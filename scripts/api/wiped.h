// Keeping a secret's bytes out of freed memory: buffers that held a secret,
// or text that contains one, are overwritten before their memory goes back
// to the heap, however the scope that owns them is left.
#ifndef APISIGN_WIPED_H_
#define APISIGN_WIPED_H_

#include <cstring>
#include <string>

#include "secret.h"

namespace apisign::detail {

// Overwrites the bytes of `s` when it goes out of scope, on every way out,
// a failure included. Declared after `s`, so that it runs before `s` is
// freed.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& s) : s_(s) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { detail::Wipe(s_.data(), s_.size()); }

 private:
  std::string& s_;
};

// Overwrites every byte of the block of `s`, those past its size too (a
// buffer reused for several texts holds older bytes there); `s` is left at
// its capacity, zeros throughout.
inline void WipeBlock(std::string& s) {
  s.resize(s.capacity());
  detail::Wipe(s.data(), s.size());
}

// Resizes `s` to `size` bytes (more than it has) in a new block, and wipes
// the old block before it is freed: a plain resize would free it as it is.
inline void GrowWiped(std::string& s, size_t size) {
  std::string grown(size, '\0');
  std::memcpy(grown.data(), s.data(), s.size());
  detail::Wipe(s.data(), s.size());
  s.swap(grown);
}

}  // namespace apisign::detail

#endif  // APISIGN_WIPED_H_
