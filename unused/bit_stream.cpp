/*
 * Reads bits most significant first through a byte cursor and bit offset, and decodes Exp-Golomb
 * codes on top of that.
 */
#include "unused/bit_stream.h"

void bit_init_reader(bit_reader_t* r, const uint8_t* begin, const uint8_t* end) {
  *r = bit_reader_t{};
  r->cur = begin;
  r->end = end;
}

uint64_t bit_read(bit_reader_t* r, unsigned n) {
  if (n > 64) n = 64;
  uint64_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (r->error || r->cur >= r->end) {
      r->error = 1;
      return 0;
    }
    v = (v << 1) | ((*r->cur >> (7 - r->bit)) & 1u);
    if (++r->bit == 8) {
      r->bit = 0;
      ++r->cur;
    }
  }
  return v;
}

uint64_t bit_read_golomb(bit_reader_t* r) {
  unsigned zeros = 0;
  while (!r->error && bit_read(r, 1) == 0) {
    if (r->error) break;
    if (++zeros > 63) {
      r->error = 1;
      return 0;
    }
  }
  if (r->error) return 0;
  uint64_t rest = bit_read(r, zeros);
  if (r->error) return 0;
  // Example: bits 00101 give two zeros, rest 01, value 3 + 1 = 4.
  return ((uint64_t{1} << zeros) - 1) + rest;
}
