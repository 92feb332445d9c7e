#include "media/nal_units.h"

bool holds_random_access(const uint8_t* data, size_t len, videoformat form, int length_size,
                         codecId codec) {
  bool found = false;
  for_each_nal_unit(data, len, form, length_size, [&](const uint8_t* unit, size_t, const uint8_t*) {
    if (nal_random_access(codec, nal_type(codec, unit[0]))) found = true;
  });
  return found;
}
