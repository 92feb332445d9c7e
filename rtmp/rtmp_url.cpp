/*
 * Reads the fields of an FLV audio tag body's first byte, and copies a text into an AutoBuffer
 * that owns and frees its bytes.
 */
#include "rtmp/rtmp_url.h"

#include <cstring>
#include <limits>

#include "media/flv_codec_params.h"
#include "runtime/str_utils.h"

int get_sound_format(char byte) { return flv_sound_format(static_cast<uint8_t>(byte)); }

int get_sound_rate(char byte) {
  static const int kRates[4] = {5512, 11025, 22050, 44100};
  // Bits 2 and 3 pick the rate: a byte 0x0C gives index 3, so 44100.
  return kRates[(static_cast<uint8_t>(byte) >> 2) & 0x03];
}

int get_sound_size(char byte) { return (static_cast<uint8_t>(byte) & 0x02) ? 16 : 8; }

int get_sound_type(char byte) { return (static_cast<uint8_t>(byte) & 0x01) ? 2 : 1; }

AutoBuffer::AutoBuffer(const std::string& text) {
  // safe_new counts in int; a larger text is treated like a failed allocation.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return;
  data_ = safe_new<uint8_t>(static_cast<int>(text.size()));
  if (data_ == nullptr) return;
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  // Set only after a successful allocation and copy.
  size_ = static_cast<uint32_t>(text.size());
}

AutoBuffer::~AutoBuffer() { delete[] data_; }
