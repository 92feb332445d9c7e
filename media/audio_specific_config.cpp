#include "media/audio_specific_config.h"

#include "media/nal_bit_cursor.h"

namespace {

constexpr uint32_t kObjectTypeEscape = 31;  // 6 more bits follow, counting from 32
constexpr uint32_t kObjectTypeSbr = 5;
constexpr uint32_t kObjectTypePs = 29;
constexpr uint32_t kObjectTypeErBsac = 22;   // carries an extension channel configuration
constexpr uint32_t kRateIndexExplicit = 15;  // a 24-bit frequency follows

// The sampling frequencies of the 4-bit index; 0 marks the reserved indexes 13 and 14.
constexpr int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};

// Channels of each channelConfiguration: 7 is 7.1 (eight channels, not seven), 11 is 6.1,
// 12 and 14 are 7.1 layouts, 13 is 22.2. 0 and the reserved values say nothing here.
constexpr int kChannels[16] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 0, 0, 7, 8, 24, 8, 0};

uint32_t object_type(NalBitCursor& bits) {
  uint32_t type = bits.u(5);
  if (type == kObjectTypeEscape) type = 32 + bits.u(6);
  return type;
}

// The sampling frequency of an index, or the explicit 24-bit one; 0 for a reserved index.
int sample_rate(NalBitCursor& bits) {
  const uint32_t index = bits.u(4);
  if (index == kRateIndexExplicit) return static_cast<int>(bits.u(24));
  return kRates[index];
}

// The object types whose config goes on with GASpecificConfig, which opens with frameLengthFlag.
bool general_audio(uint32_t type) {
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
    case 17:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool read_audio_specific_config(const uint8_t* asc, size_t len, AacConfig& out) {
  out = AacConfig();
  if (asc == nullptr) return false;
  const size_t n = len < kMaxAudioSpecificConfigBytes ? len : kMaxAudioSpecificConfigBytes;
  NalBitCursor bits(asc, static_cast<int>(n));
  AacConfig c;
  c.object_type = static_cast<int>(object_type(bits));
  c.core_sample_rate = sample_rate(bits);
  c.channel_configuration = static_cast<int>(bits.u(4));
  uint32_t core = static_cast<uint32_t>(c.object_type);
  c.sample_rate = c.core_sample_rate;
  if (core == kObjectTypeSbr || core == kObjectTypePs) {
    // Explicit SBR/PS: the extension rate is what the player outputs; the core type follows.
    c.sample_rate = sample_rate(bits);
    core = object_type(bits);
    if (core == kObjectTypeErBsac) bits.u(4);  // extensionChannelConfiguration
  }
  if (bits.bad() || c.core_sample_rate <= 0 || c.sample_rate <= 0) {
    // Only the object type counts as read, and only when the bytes held it.
    NalBitCursor head(asc, static_cast<int>(n));
    const uint32_t type = object_type(head);
    if (!head.bad()) out.object_type = static_cast<int>(type);
    return false;
  }
  c.core_object_type = static_cast<int>(core);
  c.channels = kChannels[c.channel_configuration & 0x0F];
  if (general_audio(core)) {
    const bool flag = bits.u(1) != 0;
    c.frame_length_960 = flag && !bits.bad();
  }
  out = c;
  return true;
}
