#include "media/audio_specific_config.h"

#include <cstdlib>

#include "media/nal_bit_cursor.h"

namespace {

constexpr uint32_t kObjectTypeEscape = 31;  // 6 more bits follow, counting from 32
constexpr uint32_t kObjectTypeLc = 2;
constexpr uint32_t kObjectTypeSbr = 5;
constexpr uint32_t kObjectTypePs = 29;
constexpr uint32_t kObjectTypeErBsac = 22;   // carries an extension channel configuration
constexpr uint32_t kObjectTypeLd = 23;       // AAC-LD: frames of 512 or 480 samples
constexpr uint32_t kObjectTypeEld = 39;      // AAC-ELD: the same, its own specific config
constexpr uint32_t kRateIndexExplicit = 15;  // a 24-bit frequency follows
constexpr int kChannelConfigMono = 1;

// The backward-compatible signalling of SBR and PS: after the core config, an 11-bit sync word,
// the extension object type and its flags, which decoders that know no SBR skip.
constexpr uint32_t kSyncExtensionSbr = 0x2B7;
constexpr uint32_t kSyncExtensionPs = 0x548;
constexpr int kSyncExtensionBits = 11;
// The sync extension is looked for only where at least this much is left, as decoders do.
constexpr int kSyncExtensionMinBits = 16;
constexpr int kPsExtensionMinBits = 12;

// The sampling frequencies of the 4-bit index; 0 marks the reserved indexes 13 and 14.
constexpr int kRates[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                            16000, 12000, 11025, 8000,  7350,  0,     0,     0};
constexpr int kTableRates = 13;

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

// The error-resilient types, whose config ends with a 2-bit epConfig.
bool error_resilient(uint32_t type) { return type == 17 || (type >= 19 && type <= 27); }

// GASpecificConfig after frameLengthFlag: false where the rest cannot be walked (a program config
// element, which the reader leaves alone), so nothing after it is read.
bool skip_general_audio(NalBitCursor& bits, uint32_t type, int channel_configuration) {
  if (bits.u(1) != 0) bits.u(14);  // dependsOnCoreCoder, coreCoderDelay
  const bool extension = bits.u(1) != 0;
  if (channel_configuration == 0) return false;
  if (type == 6 || type == 20) bits.u(3);  // layerNr
  if (extension) {
    if (type == kObjectTypeErBsac) bits.u(16);  // numOfSubFrame, layer_length
    if (type == 17 || type == 19 || type == 20 || type == 23) bits.u(3);  // resilience flags
    bits.u(1);                                                            // extensionFlag3
  }
  if (error_resilient(type) && bits.u(2) > 1) return false;  // epConfig 2 and 3 carry more
  return !bits.bad();
}

// The sync extensions behind a core config: SBR (and PS over it) that a plain AAC-LC decoder
// would not know of. Only a whole, valid extension counts; anything else leaves `c` as it was.
void read_sync_extension(NalBitCursor& bits, AacConfig& c) {
  if (bits.bits_left() < kSyncExtensionMinBits) return;
  if (bits.u(kSyncExtensionBits) != kSyncExtensionSbr) return;
  const uint32_t extension = object_type(bits);
  if (extension != kObjectTypeSbr || bits.u(1) == 0 || bits.bad()) return;
  const int rate = sample_rate(bits);
  if (bits.bad() || rate <= 0) return;
  c.sbr = true;
  c.sample_rate = rate;
  if (bits.bits_left() < kPsExtensionMinBits) return;
  if (bits.u(kSyncExtensionBits) == kSyncExtensionPs && bits.u(1) != 0 && !bits.bad()) c.ps = true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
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
    c.sbr = true;
    c.ps = core == kObjectTypePs;
    c.sample_rate = sample_rate(bits);
    core = object_type(bits);
    if (core == kObjectTypeErBsac) bits.u(4);  // extensionChannelConfiguration
  }
  // Object type 0 is no audio at all: a config of zero bytes (an encoder's placeholder) is not one.
  if (bits.bad() || c.object_type == 0 || core == 0 || c.core_sample_rate <= 0 ||
      c.sample_rate <= 0) {
    // Only the object type counts as read, and only when the bytes held it.
    NalBitCursor head(asc, static_cast<int>(n));
    const uint32_t type = object_type(head);
    if (!head.bad()) out.object_type = static_cast<int>(type);
    return false;
  }
  c.core_object_type = static_cast<int>(core);
  c.channels = kChannels[c.channel_configuration & 0x0F];
  if (general_audio(core) || core == kObjectTypeEld) {
    // GASpecificConfig and ELDSpecificConfig both open with frameLengthFlag.
    const bool flag = bits.u(1) != 0;
    c.frame_length_960 = flag && !bits.bad();
    const bool low_delay = core == kObjectTypeLd || core == kObjectTypeEld;
    if (low_delay)
      c.frame_samples = c.frame_length_960 ? 480 : 512;
    else
      c.frame_samples = c.frame_length_960 ? 960 : 1024;
  }
  if (general_audio(core) && !c.sbr && !bits.bad() &&
      skip_general_audio(bits, core, c.channel_configuration))
    read_sync_extension(bits, c);
  // Parametric stereo makes two output channels of a mono core.
  if (c.ps && c.channel_configuration == kChannelConfigMono) c.channels = 2;
  out = c;
  return true;
}

bool audio_specific_config_from_hex(const std::string& hex, std::string& asc, std::string& why) {
  asc.clear();
  if (hex.empty()) {
    why = "empty AudioSpecificConfig";
    return false;
  }
  if (hex.size() % 2 != 0) {
    why = "AudioSpecificConfig of an odd number of hex digits";
    return false;
  }
  if (hex.size() / 2 > kMaxAudioSpecificConfigBytes) {
    why = "AudioSpecificConfig longer than " + std::to_string(kMaxAudioSpecificConfigBytes) +
          " bytes";
    return false;
  }
  std::string bytes;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      why = "AudioSpecificConfig with a character that is not a hex digit";
      return false;
    }
    bytes.push_back(static_cast<char>(hi * 16 + lo));
  }
  AacConfig c;
  if (!read_audio_specific_config(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                  c)) {
    why = "incomplete AudioSpecificConfig";
    return false;
  }
  asc.swap(bytes);
  return true;
}

int aac_rate_index(int rate) {
  int best = 0;
  for (int i = 0; i < kTableRates; ++i)
    if (std::abs(kRates[i] - rate) < std::abs(kRates[best] - rate)) best = i;
  return best;
}

int adts_profile(const AacConfig& config) {
  const int core = config.core_object_type > 0 ? config.core_object_type : config.object_type;
  // Object types above 4 have no ADTS profile; their frames are sent as AAC-LC ones.
  return core >= 1 && core <= 4 ? core - 1 : static_cast<int>(kObjectTypeLc) - 1;
}
