// Codec configuration a publisher sends, as the server reads it. The first byte picks the parser
// (its value modulo 7), the rest is its input:
//   0  FLV AVC sequence-header body (5-byte video tag header + avcC): picture size and rate, the
//      SPS/PPS split, and an avcC rebuilt from them that must give the same picture size and rate
//   1  a bare H.264 SPS NAL unit
//   2  FLV AAC sequence-header body (2-byte audio tag header + AudioSpecificConfig), and the ADTS
//      header made from its AudioSpecificConfig
//   3  hvcC: read, written back, and the writing must read back to the same bytes
//   4  FLV H.265 sequence-header body (5-byte video tag header + hvcC)
//   5  a bare H.265 VPS, SPS or PPS NAL unit, merged into a record that is then written
//   6  an Annex-B buffer split into NAL units, and emulation-prevention removal
//
// Calls: rtmp_codec_parse_avc_header, get_sps_pps, rtmp_codec_write_avc_header,
// rtmp_codec_parse_aac_header, make_adts_header, write_adts_header, hvcc_init, hvcc_decoder,
// hvcc_encoder, get_vps_sps_pps, hvcc_parse_vps, hvcc_parse_sps, hvcc_parse_pps, the Annex-B and
// length-prefixed walks, nal_unescaped_copy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "media/codec_config.h"
#include "media/hevc_record.h"
#include "media/nal_units.h"

namespace {

void avc_sequence_header(const std::string& tag) {
  int width = 0, height = 0, fps = 0;
  rtmp_codec_parse_avc_header(tag, false, width, height, fps);
  int nal_length_size = 0;
  std::string sps, pps;
  if (get_sps_pps(tag, nal_length_size, sps, pps) != 0) return;
  if (nal_length_size < 1 || nal_length_size > 4) abort();
  // Both come back behind a 4-byte start code.
  if (sps.size() < 4 || pps.size() < 4) abort();
  std::string avcc;
  if (!rtmp_codec_write_avc_header(sps.substr(4), pps.substr(4), avcc)) return;
  int width2 = 0, height2 = 0, fps2 = 0;
  rtmp_codec_parse_avc_header(tag.substr(0, 5) + avcc, false, width2, height2, fps2);
  if (width2 != width || height2 != height || fps2 != fps) abort();
}

void aac_sequence_header(const std::string& tag) {
  int sample_rate = 0, channels = 0;
  rtmp_codec_parse_aac_header(tag, sample_rate, channels);
  adts_hdr hdr;
  make_adts_header(tag.size() > 2 ? tag.substr(2) : std::string(), hdr);
  uint8_t adts[7];
  write_adts_header(hdr, adts);
  if (adts[0] != 0xFF || (adts[1] & 0xF0) != 0xF0) abort();  // the sync word always
}

void hvcc_round_trip(const std::string& bytes) {
  auto record = std::make_unique<HEVCDecoderConfigurationRecord>();
  hvcc_init(record.get());
  const int used =
      hvcc_decoder(record.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (used < 0) return;
  if (static_cast<size_t>(used) > bytes.size()) abort();
  std::string first;
  if (hvcc_encoder(record.get(), first) != 0) return;
  auto again = std::make_unique<HEVCDecoderConfigurationRecord>();
  hvcc_init(again.get());
  if (hvcc_decoder(again.get(), reinterpret_cast<const uint8_t*>(first.data()), first.size()) !=
      static_cast<int>(first.size()))
    abort();
  std::string second;
  if (hvcc_encoder(again.get(), second) != 0 || second != first) abort();
}

void hevc_sequence_header(const std::string& tag) {
  auto record = std::make_unique<HEVCDecoderConfigurationRecord>();
  hvcc_init(record.get());
  std::string vps, sps, pps;
  get_vps_sps_pps(tag, *record, vps, sps, pps);
  if (record->width < 0 || record->height < 0) abort();
}

void hevc_parameter_set(const std::string& unit) {
  auto record = std::make_unique<HEVCDecoderConfigurationRecord>();
  hvcc_init(record.get());
  hvcc_parse_vps(unit, record.get());
  hvcc_parse_sps(unit, record.get());
  hvcc_parse_pps(unit, record.get());
  if (record->width < 0 || record->height < 0) abort();
  std::string out;
  hvcc_encoder(record.get(), out);  // no units held: refused, but must not misbehave
}

void annexb(std::string bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  const uint8_t* end = data + bytes.size();
  size_t total = 0;
  walk_annexb(data, bytes.size(), [&](const uint8_t* unit, size_t n, const uint8_t* start) {
    total += static_cast<size_t>(unit + n - start);
    // Every unit lies inside the data, has something after its start code, and that start
    // code is one.
    if (n == 0 || start < data || unit + n > end) abort();
    if (annexb_start_code_length(start, static_cast<size_t>(unit + n - start)) !=
        static_cast<size_t>(unit - start))
      abort();
  });
  if (total > bytes.size()) abort();
  for (int size = 0; size <= 5; ++size)
    walk_length_prefixed(data, bytes.size(), size,
                         [&](const uint8_t* unit, size_t n, const uint8_t*) {
                           if (unit < data || unit + n > end) abort();
                           return true;
                         });
  const std::vector<uint8_t> plain = nal_unescaped_copy(bytes.data(), bytes.size());
  if (plain.size() > bytes.size()) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      avc_sequence_header(input);
      break;
    case 1: {
      int width = 0, height = 0, fps = 0;
      rtmp_codec_parse_avc_header(input, true, width, height, fps);
      if (width < 0 || height < 0) abort();
      break;
    }
    case 2:
      aac_sequence_header(input);
      break;
    case 3:
      hvcc_round_trip(input);
      break;
    case 4:
      hevc_sequence_header(input);
      break;
    case 5:
      hevc_parameter_set(input);
      break;
    case 6:
      annexb(input);
      break;
  }
  return 0;
}
