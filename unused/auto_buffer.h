#pragma once
// A private heap copy of a string's bytes for parsers that work on raw pointers (the server's
// codec parsers read the bytes where they are).
#include <cstdint>
#include <string>

// data() is null and size() 0 when the copy could not be allocated.
class AutoBuffer {
 public:
  explicit AutoBuffer(const std::string& text);
  virtual ~AutoBuffer();
  AutoBuffer(const AutoBuffer&) = delete;
  AutoBuffer& operator=(const AutoBuffer&) = delete;

  uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  uint32_t size_ = 0;
};
