// Md5Digest and Md5Data against OpenSSL's MD5 over pseudo-random bytes.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include "apisign/sign.h"

namespace apisign::detail {
namespace {

constexpr size_t kMiB = size_t{1} << 20;

// The same bytes on every run and platform: mt19937 is fully defined.
const std::string& RandomBytes() {
  // Built once, on the first call, and not changed after, so the views the tests take of it stay
  // valid.
  static const std::string bytes = [] {
    std::mt19937 gen(20240828);
    // The 64 bytes past 1 MiB make room for the longest input, kMiB + 64; substr would cut a
    // longer request short without failing.
    std::string s(kMiB + 64, '\0');
    for (char& c : s) c = static_cast<char>(gen() & 0xff);
    return s;
  }();
  return bytes;
}

std::string Hex(const unsigned char* p, size_t n) {
  std::string out;
  char buf[3];
  for (size_t i = 0; i < n; ++i) {
    // Two digits for each byte, zero-padded (0x0a gives "0a"), plus the terminator fill buf
    // exactly.
    std::snprintf(buf, sizeof(buf), "%02x", p[i]);
    out += buf;
  }
  return out;
}

std::string OpenSslMd5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success. On failure the empty string returned cannot equal 32 hex
  // digits, so the caller's comparison fails too.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr) != 1) {
    ADD_FAILURE() << "EVP_Digest failed";
    return {};
  }
  return Hex(md, len);
}

std::string OursHex(std::string_view data) {
  const std::array<uint8_t, 16> d = Md5Digest(data);
  return Hex(d.data(), d.size());
}

// Every tail length, every way the padding can fall, and several blocks.
TEST(Md5OpenSslTest, EveryLengthUpTo4096) {
  const std::string_view bytes = RandomBytes();
  for (size_t n = 0; n <= 4096; ++n) {
    const std::string_view data = bytes.substr(0, n);
    // ASSERT stops at the first length that differs instead of reporting thousands.
    ASSERT_EQ(OursHex(data), OpenSslMd5Hex(data)) << "length " << n;
  }
}

TEST(Md5OpenSslTest, LargeInputs) {
  const std::string_view bytes = RandomBytes();
  // MD5 appends one byte 0x80 and an 8-byte length. A tail of 55 fills its block exactly (55 + 1 +
  // 8 = 64), a tail of 63 (kMiB - 1) spills into one more, and whole blocks get a block of padding
  // alone.
  for (size_t n : {size_t{65536}, kMiB - 1, kMiB, kMiB + 55, kMiB + 64}) {
    const std::string_view data = bytes.substr(0, n);
    EXPECT_EQ(OursHex(data), OpenSslMd5Hex(data)) << "length " << n;
  }
}

// Blocks are read straight from the input, so its start need not be aligned.
TEST(Md5OpenSslTest, MisalignedStart) {
  const std::string_view bytes = RandomBytes();
  for (size_t offset = 1; offset <= 7; ++offset) {
    for (size_t n = 0; n <= 300; ++n) {
      const std::string_view data = bytes.substr(offset, n);
      ASSERT_EQ(OursHex(data), OpenSslMd5Hex(data))
          << "offset " << offset << ", length " << n;
    }
    // At offset 7 the longer input ends at exactly kMiB, still inside the buffer.
    for (size_t n : {size_t{4096}, kMiB - 7}) {
      const std::string_view data = bytes.substr(offset, n);
      EXPECT_EQ(OursHex(data), OpenSslMd5Hex(data))
          << "offset " << offset << ", length " << n;
    }
  }
}

TEST(Md5OpenSslTest, HexTextMatches) {
  const std::string_view bytes = RandomBytes();
  for (size_t n :
       {size_t{0}, size_t{1}, size_t{55}, size_t{64}, size_t{1000}}) {
    const std::string_view data = bytes.substr(0, n);
    // Md5Data's text is compared as it comes, so its digits must be lowercase, as "%02x" writes
    // them.
    EXPECT_EQ(Md5Data(data), OpenSslMd5Hex(data)) << "length " << n;
  }
}

}  // namespace
}  // namespace apisign::detail
