#pragma once
// Big-endian field and box writing for ISO base media files. A box is opened with begin(), filled,
// and closed with end(), which patches its 32-bit size; boxes nest naturally. The bytes stay in one
// vector whose allocation is kept across clear(), so writing one fragment after another allocates
// nothing once the vector has grown to a fragment's size.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace fmp4 {

class BoxWriter {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u24(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void fourcc(const char* type);  // exactly four characters
  void bytes(const void* data, size_t n);
  void zeros(size_t n);

  // Opens a box (or a full box with its version and 24-bit flags) and returns the offset of its
  // size field, to be handed to end().
  size_t begin(const char* type);
  size_t begin_full(const char* type, uint8_t version, uint32_t flags);
  // Writes the size of the box opened at `start`. A box of 4 GiB or more cannot be described with
  // a 32-bit size: it marks the writer failed instead.
  void end(size_t start);
  // Overwrites four bytes already written (a field whose value is known only later).
  void patch_u32(size_t at, uint32_t v);

  // Marks the output unusable (a field that cannot hold its value).
  void fail() { failed_ = true; }

  size_t size() const { return out_.size(); }
  const uint8_t* data() const { return out_.data(); }
  bool failed() const { return failed_; }
  void clear() {
    out_.clear();
    failed_ = false;
  }

 private:
  std::vector<uint8_t> out_;
  bool failed_ = false;
};

}  // namespace fmp4
