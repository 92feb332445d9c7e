#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "runtime/bit_reader.h"
#include "runtime/byte_order.h"

TEST(ByteOrder, ReadWriteRoundTrips) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  EXPECT_EQ(read_be16(b), 0x0102u);
  EXPECT_EQ(read_be24(b), 66051u);
  EXPECT_EQ(read_be32(b), 0x01020304u);
  EXPECT_EQ(read_le32(b), 0x04030201u);
  EXPECT_EQ(read_be24(b + 5), 0x060708u);  // unaligned

  const uint32_t values[] = {0u, 1u, 0x00FFFFFFu, 0x12345678u, 0xFFFFFFFFu};
  for (uint32_t v : values) {
    uint8_t out[5] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
    write_be32(out + 1, v);  // unaligned target
    EXPECT_EQ(read_be32(out + 1), v);
    EXPECT_EQ(out[0], 0xAA);
    write_le32(out, v);
    EXPECT_EQ(read_le32(out), v);
    write_be24(out, v);
    EXPECT_EQ(read_be24(out), v & 0xFFFFFFu);
    EXPECT_EQ(out[3], uint8_t(v >> 24));  // the fourth byte is not touched by the 24-bit write
  }
  uint8_t le[4];
  write_le32(le, 16909060);
  EXPECT_EQ(le[0], 4);
  EXPECT_EQ(le[3], 1);

  EXPECT_EQ(to_be16(0x1234), 0x3412);
  EXPECT_EQ(to_be32(0x12345678u), 0x78563412u);
  EXPECT_EQ(to_be64(0x0102030405060708ULL), 0x0807060504030201ULL);
}

TEST(BitReader, ReadBitsAcrossBytesAndAtTheEnd) {
  const std::vector<uint8_t> d = {0xA5, 0x3C};
  int pos = 0;
  EXPECT_EQ(read_bits(3, d.data(), 2, pos), 0x5u);   // 101
  EXPECT_EQ(read_bits(7, d.data(), 2, pos), 0x14u);  // 0010100
  EXPECT_EQ(pos, 10);
  EXPECT_EQ(read_bits(6, d.data(), 2, pos), 0x3Cu);  // exactly to the end
  EXPECT_EQ(pos, 16);
  EXPECT_FALSE(bits_overrun(2, pos));
  EXPECT_EQ(read_bits(1, d.data(), 2, pos), 0u);  // past the end: zero and flagged
  EXPECT_TRUE(bits_overrun(2, pos));
  EXPECT_EQ(read_bits(32, d.data(), 2, pos), 0u);
  EXPECT_EQ(pos, bit_overrun_pos(2));  // the position does not run away

  pos = 12;  // a read that straddles the end keeps the bits that exist
  EXPECT_EQ(read_bits(8, d.data(), 2, pos), 0xC0u);
  EXPECT_TRUE(bits_overrun(2, pos));

  const std::vector<uint8_t> w = {0xFF, 0x00, 0xFF, 0x00, 0x80};
  pos = 0;
  EXPECT_EQ(read_bits(32, w.data(), 5, pos), 0xFF00FF00u);
  EXPECT_EQ(read_bits(33, w.data(), 5, pos), 0u);  // wider than the result: refused
  EXPECT_EQ(pos, 32);
}

TEST(BitReader, ExpGolombCodes) {
  struct Case {
    std::vector<uint8_t> data;
    uint32_t want;
    int bits;  // position after the read
  };
  const Case cases[] = {
      {{0x80}, 0, 1},
      {{0x40}, 1, 3},
      {{0x60}, 2, 3},
      {{0x20}, 3, 5},
      {{0x01, 0xFE}, 254, 15},  // 0000000 1 1111111
      // 31 zeros, the 1, then 31 ones: the largest code that fits 32 bits.
      {{0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE}, 0xFFFFFFFEu, 63},
  };
  for (const auto& c : cases) {
    int pos = 0;
    EXPECT_EQ(read_ue(c.data.data(), int(c.data.size()), pos), c.want);
    EXPECT_EQ(pos, c.bits);
  }
  // k = 1, 2, 3, 4 -> 1, -1, 2, -2: codes 010 011 00100 00101, packed.
  const std::vector<uint8_t> se = {0x4C, 0x85, 0x00};
  int pos = 0;
  const int32_t want[] = {1, -1, 2, -2};
  for (int32_t w : want) EXPECT_EQ(read_se(se.data(), 3, pos), w);
}

TEST(BitReader, MalformedCodesStopAtTheBuffer) {
  struct Case {
    const char* what;
    std::vector<uint8_t> data;
  };
  const Case cases[] = {
      {"zeros to the end", {0x00, 0x00}},
      {"suffix cut by the end", {0x00, 0x80}},  // 8 zeros, the 1, and 7 of 8 suffix bits
      {"only the prefix", {0x01}},              // 7 zeros and the 1, no suffix at all
      {"32 leading zeros", {0, 0, 0, 0, 0x80, 0, 0, 0, 0}},
      {"empty buffer", {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> buf(c.data);  // exactly sized, so the sanitizer sees any overread
    int pos = 0;
    EXPECT_EQ(read_ue(buf.data(), int(buf.size()), pos), 0u) << c.what;
    EXPECT_TRUE(bits_overrun(int(buf.size()), pos)) << c.what;
    // Once overrun, further reads stay put instead of walking on.
    int after = pos;
    read_ue(buf.data(), int(buf.size()), pos);
    EXPECT_EQ(pos, after) << c.what;
  }
}

TEST(BitReader, RandomInputNeverReadsOutside) {
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::vector<uint8_t> buf(rng() % 12);
    for (auto& b : buf) b = uint8_t(rng() % 4 ? 0 : rng());  // mostly zeros: long runs
    const int size = int(buf.size());
    int pos = 0;
    for (int step = 0; step < 200 && !bits_overrun(size, pos); ++step) {
      int before = pos;
      switch (rng() % 3) {
        case 0:
          read_ue(buf.data(), size, pos);
          break;
        case 1:
          read_se(buf.data(), size, pos);
          break;
        default:
          read_bits(int(rng() % 33), buf.data(), size, pos);
          break;
      }
      ASSERT_GE(pos, before);
      ASSERT_LE(pos, size * 8 + 1);
    }
  }
}
