// MD5 over a message given in parts, for a digest made while the message is
// still being written. Md5Digest (sign.h) is the same over one string.
#ifndef APISIGN_DETAIL_MD5_H_
#define APISIGN_DETAIL_MD5_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace apisign::detail {

struct Md5Stream {
  uint32_t state[4] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  unsigned char block[64] = {};  // the bytes of a block not yet complete
  size_t buffered = 0;
  uint64_t length = 0;  // of all parts so far
};

// Adds `part` to the message.
void Md5Add(Md5Stream& md5, std::string_view part);

// The digest of the message so far; `md5` is spent, its buffered bytes
// wiped.
std::array<uint8_t, 16> Md5Finish(Md5Stream& md5);

// Writes `digest` as 32 lowercase hexadecimal digits at `out`.
void WriteHex(const std::array<uint8_t, 16>& digest, char* out);

}  // namespace apisign::detail

#endif  // APISIGN_DETAIL_MD5_H_
