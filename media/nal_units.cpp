#include "media/nal_units.h"

bool holds_random_access(const uint8_t* data, size_t len, videoformat form, int length_size,
                         codecId codec) {
  bool found = false;
  for_each_nal_unit(data, len, form, length_size, [&](const uint8_t* unit, size_t, const uint8_t*) {
    if (nal_random_access(codec, nal_type(codec, unit[0]))) found = true;
  });
  return found;
}

videoformat nal_framing(const uint8_t* data, size_t len, int length_size) {
  // Each prefix must land on a unit that is not empty and whose header has the forbidden bit
  // clear, and the last one end exactly at the end.
  const bool exact =
      len > 0 && walk_length_prefixed(data, len, length_size,
                                      [](const uint8_t* unit, size_t size, const uint8_t*) {
                                        return size > 0 && (unit[0] & 0x80) == 0;
                                      });
  if (exact) return VIDEO_FORMAT_AVCC;
  if (annexb_start_code_length(data, len) != 0) return VIDEO_FORMAT_ANNEXB;
  return VIDEO_FORMAT_UNKNOWN;
}

bool annexb_to_length_prefixed(const uint8_t* data, size_t len, int length_size, std::string& out) {
  out.clear();
  if (length_size < 1 || length_size > 4) return false;
  const uint64_t limit = (uint64_t(1) << (8 * length_size)) - 1;
  bool fits = true;
  walk_annexb(data, len, [&](const uint8_t* unit, size_t size, const uint8_t*) {
    // Zeros behind the last unit are trailing_zero_8bits, not part of it: a unit never ends in a
    // zero byte (emulation prevention writes 00 00 03 for a trailing cabac_zero_word).
    while (size > 0 && unit[size - 1] == 0) --size;
    if (size == 0) return;
    if (!fits || size > limit) {
      fits = false;
      return;
    }
    for (int i = length_size - 1; i >= 0; --i)
      out.push_back(static_cast<char>((uint64_t(size) >> (8 * i)) & 0xFF));
    out.append(reinterpret_cast<const char*>(unit), size);
  });
  return fits && !out.empty();
}
