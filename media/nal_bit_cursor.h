#pragma once
// A cursor over one parameter set for the SPS/VPS/PPS parsers. It wraps the bounded bit helpers of
// the runtime: reads past the end give 0 and mark the cursor bad, so a parser reads a run of fields
// and tests bad() before it trusts them or loops on them.
#include <cstdint>

#include "runtime/bit_reader.h"

class NalBitCursor {
 public:
  NalBitCursor(const uint8_t* data, int size) : data_(data), size_(size > 0 ? size : 0) {}

  uint32_t u(int n) { return read_bits(n, data_, size_, pos_); }
  uint32_t ue() { return read_ue(data_, size_, pos_); }
  int32_t se() { return read_se(data_, size_, pos_); }
  // Skips any number of bits, 32 at a time.
  void skip(int n) {
    while (n > 0 && !bad()) {
      int k = n > 32 ? 32 : n;
      read_bits(k, data_, size_, pos_);
      n -= k;
    }
  }
  bool bad() const { return bits_overrun(size_, pos_); }
  // Bits not read yet (0 once the cursor has gone past the end).
  int bits_left() const { return bad() ? 0 : bit_limit(size_) - pos_; }

 private:
  const uint8_t* data_;
  int size_;
  int pos_ = 0;
};
