#pragma once
// MSB-first bit reading with Exp-Golomb decoding for parameter sets (SPS, VPS) that come straight
// from a publisher. The bit position is held by the caller, counted from bit 7 of byte 0.
//
// Every read is bounded by the buffer: bits past the end read as 0, and a read that runs past the
// end leaves the position at bit_overrun_pos(size) (one past the last bit), so a parser can test
// bits_overrun() once after a run of reads instead of guarding each one.
#include <cstdint>

// Bit positions are ints, so only this many leading bytes of a buffer are addressable; parameter
// sets are a few hundred bytes at most.
constexpr int kBitReaderMaxBytes = (0x7FFFFFFF - 1) / 8;

// The number of readable bits of a buffer of `size` bytes.
inline int bit_limit(int size) {
  return size <= 0 ? 0 : (size > kBitReaderMaxBytes ? kBitReaderMaxBytes : size) * 8;
}
// The position marking a read that ran past the end of a buffer of `size` bytes.
inline int bit_overrun_pos(int size) { return bit_limit(size) + 1; }
// True when a read has run past the end of a buffer of `size` bytes (or the position is negative).
inline bool bits_overrun(int size, int pos) { return pos < 0 || pos > bit_limit(size); }

// The next `count` bits (0 to 32; other counts read nothing and give 0), most significant first.
uint32_t read_bits(int count, const uint8_t* data, int size, int& pos);

// One ue(v) value. A run of more than 31 leading zeros is not a valid code, and a code cut by the
// end of the buffer is incomplete: both give 0 and leave the position at bit_overrun_pos(size).
uint32_t read_ue(const uint8_t* data, int size, int& pos);

// One se(v) value: k = ue(v); odd k gives (k + 1) / 2, even k gives -(k / 2).
int32_t read_se(const uint8_t* data, int size, int& pos);
