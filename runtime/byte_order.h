#pragma once
// Big- and little-endian readers and writers over raw bytes without alignment requirements. They
// sit on the chunk path, so they are inline byte operations that never allocate.
#include <cstdint>

// The server runs on little-endian x86-64 only; the converters always swap.
constexpr bool is_big_endian() { return false; }

inline uint16_t to_be16(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t to_be32(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t to_be64(uint64_t v) { return __builtin_bswap64(v); }

inline uint16_t read_be16(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t read_be24(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (uint32_t(b[0]) << 16) | (uint32_t(b[1]) << 8) | b[2];
}
inline uint32_t read_be32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}
inline uint32_t read_le32(const void* p) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return b[0] | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
}

inline void write_be24(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 16);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v);
}
inline void write_be32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v >> 24);
  b[1] = uint8_t(v >> 16);
  b[2] = uint8_t(v >> 8);
  b[3] = uint8_t(v);
}
inline void write_le32(void* p, uint32_t v) {
  uint8_t* b = static_cast<uint8_t*>(p);
  b[0] = uint8_t(v);
  b[1] = uint8_t(v >> 8);
  b[2] = uint8_t(v >> 16);
  b[3] = uint8_t(v >> 24);
}
