/*
 * Exercises the bit reader: reads that span a byte boundary, zero-width reads, the error flag
 * raised when a read goes past the data, and Exp-Golomb decoding, including a code that never
 * terminates.
 */
#include <gtest/gtest.h>

#include "unused/bit_stream.h"

TEST(BitStream, ReadsAcrossBytesAndStopsAtEnd) {
  const uint8_t data[] = {0xA5, 0x3C};
  bit_reader_t r;
  bit_init_reader(&r, data, data + sizeof(data));
  // 0xA5 is 1010 0101, so the first four bits give 0xA.
  EXPECT_EQ(bit_read(&r, 4), 0xAu);
  EXPECT_EQ(bit_read(&r, 8), 0x53u);  // low nibble of byte 0, high nibble of byte 1
  EXPECT_EQ(bit_read(&r, 0), 0u);
  EXPECT_EQ(bit_read(&r, 4), 0xCu);
  EXPECT_EQ(r.error, 0);
  // 4 + 8 + 0 + 4 bits have used all 16, so this read is past the end; it returns 0 and sets
  // error.
  EXPECT_EQ(bit_read(&r, 1), 0u);
  EXPECT_EQ(r.error, 1);
  // Reads after the error has been raised also return 0.
  EXPECT_EQ(bit_read(&r, 8), 0u);
}

TEST(BitStream, GolombCodes) {
  // 1 | 010 | 011 | 00100 | 0  -> 0, 1, 2, 3
  const uint8_t data[] = {0xA6, 0x40};
  bit_reader_t r;
  bit_init_reader(&r, data, data + sizeof(data));
  EXPECT_EQ(bit_read_golomb(&r), 0u);
  EXPECT_EQ(bit_read_golomb(&r), 1u);
  EXPECT_EQ(bit_read_golomb(&r), 2u);
  EXPECT_EQ(bit_read_golomb(&r), 3u);
  EXPECT_EQ(r.error, 0);
  // all zeros: the code never ends inside the data
  const uint8_t zeros[9] = {};
  bit_init_reader(&r, zeros, zeros + sizeof(zeros));
  EXPECT_EQ(bit_read_golomb(&r), 0u);
  EXPECT_EQ(r.error, 1);
}
