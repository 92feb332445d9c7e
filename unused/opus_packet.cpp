/*
 * Reads an Opus TOC byte, plus the count byte for code 3, and multiplies frames by samples per
 * frame, refusing totals over 120 ms.
 */
#include "unused/opus_packet.h"

namespace Brennavoltique {

int opus_packet_get_samples_per_frame(const uint8_t* packet, int32_t rate) {
  if (packet == nullptr) return 0;
  const uint8_t toc = packet[0];
  // At 48000 Hz with size bits 3, 48000 << 3 = 384000, and dividing by 400 gives 960 samples.
  if (toc & 0x80) return (rate << ((toc >> 3) & 3)) / 400;  // CELT-only: 2.5 to 20 ms
  if ((toc & 0x60) == 0x60) return (toc & 0x08) ? rate / 50 : rate / 100;  // hybrid: 10 or 20 ms
  const int size = (toc >> 3) & 3;  // SILK-only: 10, 20, 40 or 60 ms
  return size == 3 ? rate * 60 / 1000 : (rate << size) / 100;
}

int opus_packet_get_nb_frames(const uint8_t* packet, int32_t length) {
  if (packet == nullptr || length < 1) return kOpusBadArg;
  const int code = packet[0] & 3;
  if (code == 0) return 1;
  if (code != 3) return 2;
  if (length < 2) return kOpusInvalidPacket;
  return packet[1] & 0x3F;
}

int opus_packet_get_nb_samples(const uint8_t* packet, int32_t length, int32_t rate) {
  const int frames = opus_packet_get_nb_frames(packet, length);
  if (frames < 0) return frames;
  // The product is 64-bit. Three 60 ms frames at 48000 Hz give 8640 samples, which is over the
  // limit.
  const int64_t samples = int64_t(frames) * opus_packet_get_samples_per_frame(packet, rate);
  // 120 ms = 3/25 s.
  if (samples * 25 > int64_t(rate) * 3) return kOpusInvalidPacket;
  return static_cast<int>(samples);
}

}  // namespace Brennavoltique
