#include "unused/auto_buffer.h"

#include <cstring>
#include <limits>

#include "runtime/str_utils.h"

AutoBuffer::AutoBuffer(const std::string& text) {
  // safe_new counts in int; a larger text is treated like a failed allocation.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  data_ = safe_new<uint8_t>(static_cast<int>(text.size()));
  if (data_ == nullptr) return;
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  size_ = static_cast<uint32_t>(text.size());
}

AutoBuffer::~AutoBuffer() { delete[] data_; }
