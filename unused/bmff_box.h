#pragma once
// The common model of our ISO base media file format boxes (ISO/IEC 14496-12) and MPEG-4
// descriptors (ISO/IEC 14496-1): the box and full-box headers, the descriptor header, the
// byte-order helpers and the appenders every box encoder writes its payload with.
//
// Boxes are plain values. No operation is virtual: each box class has its own `encoder` (and, where
// a container needs it in advance, its own `size`), and a container calls the exact class of each
// child. An encoder builds its payload first and then asks its base for the header, so a box's size
// field is always the length of what was just built.
#include <cstddef>
#include <cstdint>
#include <string>

// 1 on a big-endian host, 0 otherwise.
int checkCpuEndian();
// The argument in big-endian byte order (unchanged on a big-endian host).
uint16_t hton16(uint16_t v);
uint32_t hton32(uint32_t v);
uint64_t hton64(uint64_t v);
// Stores the low 24 bits of `value` as three bytes, most significant first.
void to_be24(uint8_t* dst, uint32_t value);

// Big-endian appenders for the box encoders.
inline void bmff_put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
void bmff_put16(std::string& out, uint16_t v);
void bmff_put24(std::string& out, uint32_t v);
void bmff_put32(std::string& out, uint32_t v);
void bmff_put64(std::string& out, uint64_t v);
// Copies `n` bytes held in file order (type codes, brands, reserved runs).
inline void bmff_put_bytes(std::string& out, const void* p, size_t n) {
  out.append(static_cast<const char*>(p), n);
}

// Size (the whole box, header included) and four-character type, kept in file order.
class BaseBox {
 public:
  explicit BaseBox(const char type[4]);
  // The header length.
  static uint32_t size() { return 8; }
  // Stores payload length + 8 in the size field and returns the 8 header bytes. Boxes stay below
  // 4 GiB: the large-size form is never written.
  std::string encoder(uint32_t payload_length);

  uint32_t box_size = 0;
  char box_type[4];
};

// A box header with version (8 bits) and flags (24 bits).
class FullBaseBox : public BaseBox {
 public:
  FullBaseBox(const char type[4], uint8_t version, uint32_t flags);
  static uint32_t size() { return 12; }
  // The base header for payload length + 4, then the version byte and the 24-bit flags.
  std::string encoder(uint32_t payload_length);

  uint8_t version;
  uint32_t flags;  // low 24 bits
};

// An MPEG-4 descriptor header: the tag and the payload length in the four-byte expandable form
// (seven bits per byte, 0x80 on all but the last). The short forms are never written, so a
// descriptor's header is always 5 bytes and lengths up to 2^28 - 1 can be described.
class BaseDescriptor {
 public:
  explicit BaseDescriptor(uint8_t tag);
  void set_size(uint32_t payload_length);
  // set_size, then the 5 header bytes.
  std::string encoder(uint32_t payload_length);

  uint8_t tag;
  uint8_t size_bytes[4];
};

// The identity matrix of mvhd and tkhd ({a b u; c d v; x y w} in 16.16 and 2.30 fixed point).
extern const uint32_t kBmffUnityMatrix[9];

// Header + payload in one string: the header is built last, because it carries the payload length.
std::string frame_base(BaseBox& box, const std::string& payload);
std::string frame_full(FullBaseBox& box, const std::string& payload);
