// MD5 (RFC 1321): the compression function and the streaming interface
// of md5.h.
#include "md5.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "secret.h"

namespace apisign::detail {
namespace {

// Little-endian 32-bit load from any alignment.
inline uint32_t LoadLE32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) {
    v = (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
  }
  return v;
}

inline void StoreLE32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// T[i] = floor(2^32 * |sin(i + 1)|), the additive constants of the 64 steps.
constexpr uint32_t kT[64] = {
    0xd76aa478u, 0xe8c7b756u, 0x242070dbu, 0xc1bdceeeu, 0xf57c0fafu,
    0x4787c62au, 0xa8304613u, 0xfd469501u, 0x698098d8u, 0x8b44f7afu,
    0xffff5bb1u, 0x895cd7beu, 0x6b901122u, 0xfd987193u, 0xa679438eu,
    0x49b40821u, 0xf61e2562u, 0xc040b340u, 0x265e5a51u, 0xe9b6c7aau,
    0xd62f105du, 0x02441453u, 0xd8a1e681u, 0xe7d3fbc8u, 0x21e1cde6u,
    0xc33707d6u, 0xf4d50d87u, 0x455a14edu, 0xa9e3e905u, 0xfcefa3f8u,
    0x676f02d9u, 0x8d2a4c8au, 0xfffa3942u, 0x8771f681u, 0x6d9d6122u,
    0xfde5380cu, 0xa4beea44u, 0x4bdecfa9u, 0xf6bb4b60u, 0xbebfbc70u,
    0x289b7ec6u, 0xeaa127fau, 0xd4ef3085u, 0x04881d05u, 0xd9d4d039u,
    0xe6db99e5u, 0x1fa27cf8u, 0xc4ac5665u, 0xf4292244u, 0x432aff97u,
    0xab9423a7u, 0xfc93a039u, 0x655b59c3u, 0x8f0ccc92u, 0xffeff47du,
    0x85845dd1u, 0x6fa87e4fu, 0xfe2ce6e0u, 0xa3014314u, 0x4e0811a1u,
    0xf7537e82u, 0xbd3af235u, 0x2ad7d2bbu, 0xeb86d391u,
};

// The four round functions of RFC 1321, each written so that few operations
// wait on b, the word the previous step has just made. F is a select with
// the not folded away. G's two halves have no bits in common, so they can be
// added one at a time, and the half without b is ready early. I has the not
// on d, which is older than b.
inline uint32_t F(uint32_t b, uint32_t c, uint32_t d) {
  return d ^ (b & (c ^ d));
}
inline uint32_t H(uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }
inline uint32_t I(uint32_t b, uint32_t c, uint32_t d) { return c ^ (b | ~d); }

// Step i: a = b + ((a + fn(b, c, d) + x + T[i]) <<< s), with a + x + T[i]
// summed before the round function is.
#define MD5_STEP(fn, a, b, c, d, x, i, s) \
  ((a) = (b) + std::rotl((a) + (x) + kT[i] + fn((b), (c), (d)), (s)))

// The G step: G(b, c, d) = (b & d) | (c & ~d) = (c & ~d) + (b & d).
#define MD5_STEP_G(a, b, c, d, x, i, s) \
  ((a) = (b) + std::rotl((a) + (x) + kT[i] + ((c) & ~(d)) + ((b) & (d)), (s)))

// Runs the compression function over `blocks` whole 64-byte blocks at `p`.
void Md5Blocks(uint32_t state[4], const unsigned char* p, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    const uint32_t x0 = LoadLE32(p), x1 = LoadLE32(p + 4), x2 = LoadLE32(p + 8),
                   x3 = LoadLE32(p + 12), x4 = LoadLE32(p + 16),
                   x5 = LoadLE32(p + 20), x6 = LoadLE32(p + 24),
                   x7 = LoadLE32(p + 28), x8 = LoadLE32(p + 32),
                   x9 = LoadLE32(p + 36), x10 = LoadLE32(p + 40),
                   x11 = LoadLE32(p + 44), x12 = LoadLE32(p + 48),
                   x13 = LoadLE32(p + 52), x14 = LoadLE32(p + 56),
                   x15 = LoadLE32(p + 60);
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    MD5_STEP(F, a, b, c, d, x0, 0, 7);
    MD5_STEP(F, d, a, b, c, x1, 1, 12);
    MD5_STEP(F, c, d, a, b, x2, 2, 17);
    MD5_STEP(F, b, c, d, a, x3, 3, 22);
    MD5_STEP(F, a, b, c, d, x4, 4, 7);
    MD5_STEP(F, d, a, b, c, x5, 5, 12);
    MD5_STEP(F, c, d, a, b, x6, 6, 17);
    MD5_STEP(F, b, c, d, a, x7, 7, 22);
    MD5_STEP(F, a, b, c, d, x8, 8, 7);
    MD5_STEP(F, d, a, b, c, x9, 9, 12);
    MD5_STEP(F, c, d, a, b, x10, 10, 17);
    MD5_STEP(F, b, c, d, a, x11, 11, 22);
    MD5_STEP(F, a, b, c, d, x12, 12, 7);
    MD5_STEP(F, d, a, b, c, x13, 13, 12);
    MD5_STEP(F, c, d, a, b, x14, 14, 17);
    MD5_STEP(F, b, c, d, a, x15, 15, 22);

    MD5_STEP_G(a, b, c, d, x1, 16, 5);
    MD5_STEP_G(d, a, b, c, x6, 17, 9);
    MD5_STEP_G(c, d, a, b, x11, 18, 14);
    MD5_STEP_G(b, c, d, a, x0, 19, 20);
    MD5_STEP_G(a, b, c, d, x5, 20, 5);
    MD5_STEP_G(d, a, b, c, x10, 21, 9);
    MD5_STEP_G(c, d, a, b, x15, 22, 14);
    MD5_STEP_G(b, c, d, a, x4, 23, 20);
    MD5_STEP_G(a, b, c, d, x9, 24, 5);
    MD5_STEP_G(d, a, b, c, x14, 25, 9);
    MD5_STEP_G(c, d, a, b, x3, 26, 14);
    MD5_STEP_G(b, c, d, a, x8, 27, 20);
    MD5_STEP_G(a, b, c, d, x13, 28, 5);
    MD5_STEP_G(d, a, b, c, x2, 29, 9);
    MD5_STEP_G(c, d, a, b, x7, 30, 14);
    MD5_STEP_G(b, c, d, a, x12, 31, 20);

    MD5_STEP(H, a, b, c, d, x5, 32, 4);
    MD5_STEP(H, d, a, b, c, x8, 33, 11);
    MD5_STEP(H, c, d, a, b, x11, 34, 16);
    MD5_STEP(H, b, c, d, a, x14, 35, 23);
    MD5_STEP(H, a, b, c, d, x1, 36, 4);
    MD5_STEP(H, d, a, b, c, x4, 37, 11);
    MD5_STEP(H, c, d, a, b, x7, 38, 16);
    MD5_STEP(H, b, c, d, a, x10, 39, 23);
    MD5_STEP(H, a, b, c, d, x13, 40, 4);
    MD5_STEP(H, d, a, b, c, x0, 41, 11);
    MD5_STEP(H, c, d, a, b, x3, 42, 16);
    MD5_STEP(H, b, c, d, a, x6, 43, 23);
    MD5_STEP(H, a, b, c, d, x9, 44, 4);
    MD5_STEP(H, d, a, b, c, x12, 45, 11);
    MD5_STEP(H, c, d, a, b, x15, 46, 16);
    MD5_STEP(H, b, c, d, a, x2, 47, 23);

    MD5_STEP(I, a, b, c, d, x0, 48, 6);
    MD5_STEP(I, d, a, b, c, x7, 49, 10);
    MD5_STEP(I, c, d, a, b, x14, 50, 15);
    MD5_STEP(I, b, c, d, a, x5, 51, 21);
    MD5_STEP(I, a, b, c, d, x12, 52, 6);
    MD5_STEP(I, d, a, b, c, x3, 53, 10);
    MD5_STEP(I, c, d, a, b, x10, 54, 15);
    MD5_STEP(I, b, c, d, a, x1, 55, 21);
    MD5_STEP(I, a, b, c, d, x8, 56, 6);
    MD5_STEP(I, d, a, b, c, x15, 57, 10);
    MD5_STEP(I, c, d, a, b, x6, 58, 15);
    MD5_STEP(I, b, c, d, a, x13, 59, 21);
    MD5_STEP(I, a, b, c, d, x4, 60, 6);
    MD5_STEP(I, d, a, b, c, x11, 61, 10);
    MD5_STEP(I, c, d, a, b, x2, 62, 15);
    MD5_STEP(I, b, c, d, a, x9, 63, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef MD5_STEP_G
#undef MD5_STEP

}  // namespace

void Md5Add(Md5Stream& md5, std::string_view part) {
  const auto* p = reinterpret_cast<const unsigned char*>(part.data());
  size_t n = part.size();
  md5.length += n;
  if (md5.buffered > 0) {
    const size_t take = std::min(n, 64 - md5.buffered);
    std::memcpy(md5.block + md5.buffered, p, take);
    md5.buffered += take;
    p += take;
    n -= take;
    if (md5.buffered < 64) return;
    Md5Blocks(md5.state, md5.block, 1);
    md5.buffered = 0;
  }
  // Whole blocks straight from the part; only the rest is copied.
  Md5Blocks(md5.state, p, n / 64);
  md5.buffered = n % 64;
  if (md5.buffered > 0) std::memcpy(md5.block, p + n / 64 * 64, md5.buffered);
}

std::array<uint8_t, 16> Md5Finish(Md5Stream& md5) {
  // The rest, the 0x80 marker, zeros and the bit length fill one block, or
  // two when fewer than 9 bytes are left for the marker and the length.
  unsigned char tail[128] = {};
  const size_t rest = md5.buffered;
  std::memcpy(tail, md5.block, rest);
  tail[rest] = 0x80;
  const size_t tail_len = rest < 56 ? 64 : 128;
  uint64_t bits = md5.length << 3;  // length mod 2^64
  for (size_t i = 0; i < 8; ++i, bits >>= 8) {
    tail[tail_len - 8 + i] = static_cast<unsigned char>(bits);
  }
  Md5Blocks(md5.state, tail, tail_len / 64);
  // Both held the message's last bytes.
  Wipe(tail, sizeof tail);
  Wipe(md5.block, sizeof md5.block);

  std::array<uint8_t, 16> digest;
  for (size_t i = 0; i < 4; ++i) StoreLE32(digest.data() + 4 * i, md5.state[i]);
  return digest;
}

void WriteHex(const std::array<uint8_t, 16>& digest, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
}

}  // namespace apisign::detail
