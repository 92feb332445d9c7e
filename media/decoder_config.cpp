/*
 * Builds a stream's decoder configs from FLV sequence-header bodies by handing the bytes to the
 * codec parsers and keeping their answers; record() and record_size() expose the avcC or hvcC
 * record past the FLV video header.
 */
#include "media/decoder_config.h"

#include "media/flv_codec_params.h"
#include "media/hevc_record.h"

namespace {

constexpr size_t kStartCodeBytes = 4;  // get_sps_pps hands each set behind 00 00 00 01
constexpr size_t kAscAt = kFlvAudioHeaderSize;

std::string without_start_code(std::string set) {
  // get_sps_pps puts 00 00 00 01 before each set; a shorter string, such as one left empty by an
  // early failure, stays as it is.
  if (set.size() >= kStartCodeBytes) set.erase(0, kStartCodeBytes);
  return set;
}

}  // namespace

const char* VideoDecoderConfig::record() const {
  // A body no longer than the FLV header gives its start, with record_size() 0, so callers check
  // the size first.
  return body.size() > kFlvVideoHeaderSize ? body.data() + kFlvVideoHeaderSize : body.data();
}

size_t VideoDecoderConfig::record_size() const {
  return body.size() > kFlvVideoHeaderSize ? body.size() - kFlvVideoHeaderSize : 0;
}

VideoDecoderConfig read_video_config(const std::string& body, uint8_t flv_codec,
                                     uint32_t h265_codec_id) {
  VideoDecoderConfig c;
  c.body = body;
  c.flv_codec = flv_codec;
  c.h264 = flv_codec == kFlvCodecH264;
  c.h265 = !c.h264 && flv_codec == h265_codec_id;
  if (c.h264) {
    std::string sps, pps;
    c.read_error = get_sps_pps(body, c.nal_length_size, sps, pps);
    c.sps = without_start_code(std::move(sps));
    c.pps = without_start_code(std::move(pps));
    rtmp_codec_parse_avc_header(body, false, c.width, c.height, c.fps);
  } else if (c.h265) {
    // A heap record: it holds 64 arrays, too much for a coroutine's stack.
    auto record = std::make_unique<HEVCDecoderConfigurationRecord>();
    hvcc_init(record.get());
    get_vps_sps_pps(body, *record, c.vps, c.sps, c.pps);
    c.nal_length_size = record->length_size_minus_one + 1;
    c.width = record->width;
    c.height = record->height;
    c.fps = record->fps;
  }
  return c;
}

AudioDecoderConfig read_audio_config(const std::string& body) {
  AudioDecoderConfig c;
  c.body = body;
  rtmp_codec_parse_aac_header(body, c.sample_rate, c.channels);
  // A body that ends at the FLV audio header passes an empty config, so the ADTS fields come from
  // bytes read as 0.
  make_adts_header(body.size() > kAscAt ? body.substr(kAscAt) : std::string(), c.adts);
  return c;
}
