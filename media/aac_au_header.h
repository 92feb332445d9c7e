#pragma once
// AAC over RTP in its high-bit-rate mode (mpeg4-generic, AAC-hbr): the payload opens with a 16-bit
// AU-headers-length (in bits), then one 16-bit AU header per access unit, a 13-bit AU-size and a
// 3-bit AU-Index (delta). The bits of that header are read and written here only.
#include <cstddef>
#include <cstdint>

constexpr int kAacHbrAuHeaderBits = 16;
// Largest AAC access unit the 13-bit AU-size can describe.
constexpr size_t kAacMaxAuSize = (1u << 13) - 1;
// Bytes in front of one access unit in a packet of its own: the length and one header.
constexpr size_t kAacOneAuHeaderBytes = 4;

// The AU-headers-length and the one header of an access unit of `size` bytes (index 0).
inline void write_aac_one_au_header(uint8_t* out, size_t size) {
  out[0] = 0x00;
  out[1] = static_cast<uint8_t>(kAacHbrAuHeaderBits);
  out[2] = static_cast<uint8_t>((size << 3) >> 8);
  out[3] = static_cast<uint8_t>((size << 3) & 0xF8);
}

// The AU-size of the 2-byte AU header at `header`.
inline size_t aac_au_size(const uint8_t* header) {
  return (static_cast<size_t>(header[0]) << 5) | (header[1] >> 3);
}
