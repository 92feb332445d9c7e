#include "rtmp/rtmp_url.h"

int get_sound_rate(char byte) {
  static const int kRates[4] = {5512, 11025, 22050, 44100};
  return kRates[(static_cast<uint8_t>(byte) >> 2) & 0x03];
}

int get_sound_size(char byte) { return (static_cast<uint8_t>(byte) & 0x02) ? 16 : 8; }

int get_sound_type(char byte) { return (static_cast<uint8_t>(byte) & 0x01) ? 2 : 1; }
