#include "platform/sfqueue/crc32c.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One bit at a time: the definition, against which the fast ways are held.
uint32_t crc_bitwise(uint32_t crc, const std::string &s) {
  uint32_t c = ~crc;
  for (unsigned char b : s) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
  }
  return ~c;
}

std::string bytes(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (char &ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Lengths on both sides of the word, the three-lane block (1536 bytes) and
// several blocks; each checked whole, extended in two pieces, and from an
// odd address.
TEST(Crc32c, MatchesTheDefinitionAtEveryLengthAndSplit) {
  EXPECT_EQ(sfq::crc32c(0, "123456789", 9), 0xE3069283u);
  for (size_t n : {0u, 1u, 7u, 8u, 9u, 1535u, 1536u, 1537u, 3072u, 3079u, 16388u, 65536u}) {
    SCOPED_TRACE(n);
    std::string s = bytes(n + 1);
    std::string body = s.substr(1);
    uint32_t want = crc_bitwise(0, body);
    EXPECT_EQ(sfq::crc32c(0, body.data(), n), want);
    EXPECT_EQ(sfq::crc32c(0, s.data() + 1, n), want) << "from an odd address";
    size_t cut = n / 3;
    EXPECT_EQ(sfq::crc32c(sfq::crc32c(0, body.data(), cut), body.data() + cut, n - cut), want);
    EXPECT_EQ(sfq::crc32c(0x12345678u, body.data(), n), crc_bitwise(0x12345678u, body));
  }
}

}  // namespace
