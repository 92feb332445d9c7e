/*
 * Writes integers big-endian by splitting each width into two halves of the next smaller one, down
 * to single bytes, and appends raw or zero bytes. Boxes are bracketed: begin() writes a zero size
 * placeholder and the fourcc and returns the placeholder's offset, and end() measures from that
 * offset and patches the real size in place.
 */
#include "kits/mp4_box_writer.h"

#include <cstring>

namespace fmp4 {

void BoxWriter::u16(uint16_t v) {
  u8(static_cast<uint8_t>(v >> 8));
  u8(static_cast<uint8_t>(v));
}

void BoxWriter::u24(uint32_t v) {
  u8(static_cast<uint8_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void BoxWriter::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void BoxWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void BoxWriter::fourcc(const char* type) { bytes(type, 4); }

void BoxWriter::bytes(const void* data, size_t n) {
  if (n == 0) return;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  out_.insert(out_.end(), p, p + n);
}

void BoxWriter::zeros(size_t n) { out_.insert(out_.end(), n, 0); }

size_t BoxWriter::begin(const char* type) {
  size_t start = out_.size();
  u32(0);
  fourcc(type);
  return start;
}

size_t BoxWriter::begin_full(const char* type, uint8_t version, uint32_t flags) {
  size_t start = begin(type);
  u8(version);
  u24(flags);
  return start;
}

// The size counts from the placeholder, so the eight header bytes are included. For example, a box
// opened at offset 10 with 16 payload bytes ends at 34 and gets size 24.
void BoxWriter::end(size_t start) {
  uint64_t size = out_.size() - start;
  if (size > 0xFFFFFFFFull) {
    failed_ = true;
    return;
  }
  patch_u32(start, static_cast<uint32_t>(size));
}

// An offset whose four bytes are not all written yet fails the writer rather than growing the
// vector.
void BoxWriter::patch_u32(size_t at, uint32_t v) {
  if (at + 4 > out_.size()) {
    failed_ = true;
    return;
  }
  out_[at] = static_cast<uint8_t>(v >> 24);
  out_[at + 1] = static_cast<uint8_t>(v >> 16);
  out_[at + 2] = static_cast<uint8_t>(v >> 8);
  out_[at + 3] = static_cast<uint8_t>(v);
}

}  // namespace fmp4
