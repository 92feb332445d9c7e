#pragma once
// Pointer-based MSB-first bit reader over a byte range, the form the packagers and the RTSP side
// use on codec headers. Reading past the end never touches memory beyond `end`: it sets `error` and
// gives 0 from then on.
#include <cstdint>

struct bit_reader_t {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  uint32_t bit = 0;   // offset in *cur, 0 = most significant bit
  int32_t error = 0;  // set once a read ran past the end
};

void bit_init_reader(bit_reader_t* r, const uint8_t* begin, const uint8_t* end);
// The next n bits (0 to 64), most significant first; 0 and the error flag once the data runs out.
uint64_t bit_read(bit_reader_t* r, unsigned n);
// One ue(v) value. More than 63 leading zeros cannot be a valid code in 64 bits: error, 0.
uint64_t bit_read_golomb(bit_reader_t* r);
