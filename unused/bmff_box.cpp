/*
 * Encodes ISO BMFF box headers and MPEG-4 descriptor headers into strings, with big-endian
 * appenders built on a runtime endianness probe. Each header encoder takes the payload length,
 * stores the resulting size in the object and returns only the header bytes; frame_base and
 * frame_full put such a header in front of a finished payload.
 */
#include "unused/bmff_box.h"

#include <cstring>

int checkCpuEndian() {
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  // The first byte in memory of the value 1 is 0 only when the high byte comes first.
  return first == 0 ? 1 : 0;
}

uint16_t hton16(uint16_t v) { return checkCpuEndian() ? v : __builtin_bswap16(v); }
uint32_t hton32(uint32_t v) { return checkCpuEndian() ? v : __builtin_bswap32(v); }
uint64_t hton64(uint64_t v) { return checkCpuEndian() ? v : __builtin_bswap64(v); }

void to_be24(uint8_t* dst, uint32_t value) {
  dst[0] = static_cast<uint8_t>(value >> 16);
  dst[1] = static_cast<uint8_t>(value >> 8);
  dst[2] = static_cast<uint8_t>(value);
}

void bmff_put16(std::string& out, uint16_t v) {
  const uint16_t be = hton16(v);
  out.append(reinterpret_cast<const char*>(&be), 2);
}

void bmff_put24(std::string& out, uint32_t v) {
  uint8_t b[3];
  to_be24(b, v);
  out.append(reinterpret_cast<const char*>(b), 3);
}

void bmff_put32(std::string& out, uint32_t v) {
  const uint32_t be = hton32(v);
  out.append(reinterpret_cast<const char*>(&be), 4);
}

void bmff_put64(std::string& out, uint64_t v) {
  const uint64_t be = hton64(v);
  out.append(reinterpret_cast<const char*>(&be), 8);
}

// 0x00010000 is 1.0 in 16.16 and 0x40000000 is 1.0 in 2.30 for the w entry.
const uint32_t kBmffUnityMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};

BaseBox::BaseBox(const char type[4]) { std::memcpy(box_type, type, 4); }

std::string BaseBox::encoder(uint32_t payload_length) {
  box_size = payload_length + 8;
  std::string out;
  out.reserve(8);
  bmff_put32(out, box_size);
  bmff_put_bytes(out, box_type, 4);
  return out;
}

FullBaseBox::FullBaseBox(const char type[4], uint8_t v, uint32_t f)
    : BaseBox(type), version(v), flags(f & 0xFFFFFF) {}

std::string FullBaseBox::encoder(uint32_t payload_length) {
  // The version byte and the three flag bytes count as payload of the plain header, so the size
  // field becomes payload + 12.
  std::string out = BaseBox::encoder(payload_length + 4);
  bmff_put8(out, version);
  bmff_put24(out, flags);
  return out;
}

BaseDescriptor::BaseDescriptor(uint8_t t) : tag(t) {
  std::memset(size_bytes, 0, sizeof size_bytes);
}

void BaseDescriptor::set_size(uint32_t n) {
  // Example: 300 gives 0x80, 0x80, 0x82, 0x2C.
  size_bytes[0] = static_cast<uint8_t>(0x80 | ((n >> 21) & 0x7F));
  size_bytes[1] = static_cast<uint8_t>(0x80 | ((n >> 14) & 0x7F));
  size_bytes[2] = static_cast<uint8_t>(0x80 | ((n >> 7) & 0x7F));
  size_bytes[3] = static_cast<uint8_t>(n & 0x7F);
}

std::string BaseDescriptor::encoder(uint32_t payload_length) {
  set_size(payload_length);
  std::string out;
  out.reserve(5);
  bmff_put8(out, tag);
  bmff_put_bytes(out, size_bytes, 4);
  return out;
}

std::string frame_base(BaseBox& box, const std::string& payload) {
  // The qualified call picks the base header encoder even though the derived classes hide encoder
  // with their own.
  std::string out = box.BaseBox::encoder(static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

std::string frame_full(FullBaseBox& box, const std::string& payload) {
  std::string out = box.FullBaseBox::encoder(static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}
