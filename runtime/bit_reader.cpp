#include "runtime/bit_reader.h"

namespace {

// Longest run of leading zeros whose code still fits 32 bits (value up to 2^32 - 2).
constexpr int kMaxLeadingZeros = 31;

}  // namespace

uint32_t read_bits(int count, const uint8_t* data, int size, int& pos) {
  if (count <= 0 || count > 32) return 0;
  const int64_t limit = bit_limit(size);
  if (pos < 0 || pos > limit) {
    pos = bit_overrun_pos(size);
    return 0;
  }
  uint32_t value = 0;
  int64_t p = pos;
  for (int i = 0; i < count; ++i, ++p) {
    uint32_t bit = 0;
    if (p < limit) bit = (data[p >> 3] >> (7 - (p & 7))) & 1u;
    value = (value << 1) | bit;
  }
  pos = p > limit ? bit_overrun_pos(size) : static_cast<int>(p);
  return value;
}

uint32_t read_ue(const uint8_t* data, int size, int& pos) {
  const int64_t limit = bit_limit(size);
  if (pos < 0 || pos >= limit) {
    pos = bit_overrun_pos(size);
    return 0;
  }
  int zeros = 0;
  while (pos < limit && ((data[pos >> 3] >> (7 - (pos & 7))) & 1u) == 0) {
    if (++zeros > kMaxLeadingZeros) break;
    ++pos;
  }
  // No terminating 1 (too many zeros, or the zeros ran to the end), or suffix bits missing.
  if (zeros > kMaxLeadingZeros || pos >= limit || int64_t(pos) + 1 + zeros > limit) {
    pos = bit_overrun_pos(size);
    return 0;
  }
  ++pos;
  uint32_t suffix = zeros ? read_bits(zeros, data, size, pos) : 0;
  return static_cast<uint32_t>((uint64_t(1) << zeros) - 1 + suffix);
}

int32_t read_se(const uint8_t* data, int size, int& pos) {
  uint32_t k = read_ue(data, size, pos);
  if (k & 1u) return static_cast<int32_t>((uint64_t(k) + 1) / 2);
  return -static_cast<int32_t>(k / 2);
}
