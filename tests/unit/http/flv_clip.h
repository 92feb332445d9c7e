#pragma once
// FLV messages of real clips for the packager tests, exactly as an RTMP publisher sends them: the
// tag bodies of an FLV file that ffmpeg writes (H.264 with B-frames and AAC, or either alone), and
// for H.265, which ffmpeg's FLV writer does not carry, bodies built from an encoded clip the way
// RTMP encoders send it (codec id 12, an hvcC sequence header, length-prefixed NAL units, the
// composition time in the tag header). Also a fake stream hub that counts what comes back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/hevc_record.h"
#include "hub_ports/hub_ports.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "config/rtmp_config.h"
#include "unit/containers/clip_units.h"

namespace flv_clip {

struct Tag {
  uint8_t type;  // 8 audio, 9 video, 18 data
  uint32_t ts;   // milliseconds
  std::string body;
};

inline uint32_t be(const std::string& s, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | uint8_t(s[at + i]);
  return v;
}

// The tags of an FLV file, written plainly from the format (header, previous-tag sizes, 11-byte
// tag headers with the extended timestamp byte).
inline std::vector<Tag> read_flv(const std::string& f) {
  std::vector<Tag> tags;
  if (f.size() < 13 || f.compare(0, 3, "FLV") != 0) return tags;
  size_t pos = be(f, 5, 4) + 4;
  while (pos + 11 <= f.size()) {
    const uint8_t type = uint8_t(f[pos]) & 0x1F;
    const uint32_t size = be(f, pos + 1, 3);
    const uint32_t ts = be(f, pos + 4, 3) | (uint32_t(uint8_t(f[pos + 7])) << 24);
    if (pos + 11 + size > f.size()) break;
    tags.push_back({type, ts, f.substr(pos + 11, size)});
    pos += 11 + size + 4;
  }
  return tags;
}

// Encodes `seconds` of test picture and tone into an FLV file in `dir` and returns its tags.
// `video`/`audio`: ffmpeg options of each stream, empty to leave the stream out.
inline std::vector<Tag> ffmpeg_flv(const std::string& dir, const std::string& name, int seconds,
                                   const std::string& video, const std::string& audio) {
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  if (!video.empty()) cmd += " -f lavfi -i testsrc=size=320x240:rate=25";
  if (!audio.empty()) cmd += " -f lavfi -i sine=frequency=440:sample_rate=44100";
  cmd += " -t " + std::to_string(seconds);
  cmd += video.empty() ? " -vn" : " -pix_fmt yuv420p " + video;
  cmd += audio.empty() ? " -an" : " " + audio;
  const std::string path = dir + "/" + name + ".flv";
  cmd += " -f flv '" + path + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_flv(clip_test::slurp(path));
}

inline std::string u24(int32_t v) {
  return std::string{char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

inline std::string u32(uint32_t v) {
  return std::string{char(v >> 24), char((v >> 16) & 0xFF), char((v >> 8) & 0xFF), char(v & 0xFF)};
}

// NAL units (no start code) of one Annex-B access unit.
inline std::vector<std::string> nal_units(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0, start = std::string::npos;
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string::npos) {
        size_t end = i;
        while (end > start && s[end - 1] == 0) --end;
        out.push_back(s.substr(start, end - start));
      }
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < s.size()) out.push_back(s.substr(start));
  return out;
}

// An H.265 + AAC clip as an RTMP encoder publishes it, from the units of a real encode.
inline std::vector<Tag> hevc_flv(const std::string& dir, uint8_t codec_id) {
  std::vector<clip_test::Unit> units;
  size_t vc = 0, ac = 0;
  clip_test::make_clip_units(dir, true, units, vc, ac);
  std::vector<Tag> tags;
  bool have_video_header = false, have_audio_header = false;
  for (const clip_test::Unit& u : units) {
    const uint32_t ms = uint32_t(u.dts / 90);
    if (u.video) {
      std::vector<std::string> nals = nal_units(u.data);
      if (!have_video_header) {
        HEVCDecoderConfigurationRecord rec;
        hvcc_init(&rec);
        rec.num_of_arrays = 3;
        for (int k = 0; k < 3; ++k) {
          rec.arrays[k].array_completeness = 1;
          rec.arrays[k].nal_unit_type = uint8_t(32 + k);
        }
        for (const std::string& n : nals) {
          const int t = (uint8_t(n[0]) >> 1) & 0x3F;
          if (t < 32 || t > 34) continue;
          if (t == 32) hvcc_parse_vps(n, &rec);
          if (t == 33) hvcc_parse_sps(n, &rec);
          if (t == 34) hvcc_parse_pps(n, &rec);
          rec.arrays[t - 32].nalus.push_back(n);
          rec.arrays[t - 32].num_nalus++;
        }
        rec.length_size_minus_one = 3;
        std::string hvcc;
        EXPECT_EQ(hvcc_encoder(&rec, hvcc), 0);
        tags.push_back({9, ms, std::string{char(0x10 | codec_id), 0, 0, 0, 0} + hvcc});
        have_video_header = true;
      }
      std::string body{char((u.key ? 0x10 : 0x20) | codec_id), 1};
      body += u24(int32_t((u.pts - u.dts) / 90));
      for (const std::string& n : nals) {
        const int t = (uint8_t(n[0]) >> 1) & 0x3F;
        if (t >= 32 && t <= 35) continue;  // parameter sets travel in the header, no delimiters
        body += u32(uint32_t(n.size())) + n;
      }
      tags.push_back({9, ms, body});
    } else {
      const std::string& a = u.data;
      const bool crc = (uint8_t(a[1]) & 1) == 0;
      if (!have_audio_header) {
        const int aot = (uint8_t(a[2]) >> 6) + 1;
        const int sfi = (uint8_t(a[2]) >> 2) & 15;
        const int ch = ((uint8_t(a[2]) & 1) << 2) | (uint8_t(a[3]) >> 6);
        const int asc = (aot << 11) | (sfi << 7) | (ch << 3);
        tags.push_back({8, ms, std::string{char(0xAF), 0, char(asc >> 8), char(asc & 0xFF)}});
        have_audio_header = true;
      }
      tags.push_back({8, ms, std::string{char(0xAF), 1} + a.substr(crc ? 9 : 7)});
    }
  }
  return tags;
}

// What the hub does with a buffer a consumer keeps: one reference per accepted frame (keep), which
// the consumer releases. The buffers come from the fake's own pool, each holding the publisher's
// reference until the fake goes: a consumer that releases a frame twice brings it below that.
class FakeHub : public RTMPHubLink {
 public:
  FakeHub() = default;
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;
  ~FakeHub() {
    for (SharedBuffer* b : buffers) b->release();
    // The consumers (made after the hub) have gone and let go of every frame they took.
    EXPECT_EQ(0u, pool->lent()) << "frames a consumer kept past its end";
    pool->retire();
  }
  bool dispatch_meta(SharedBuffer*) override { return false; }
  bool dispatch_audio(SharedBuffer*) override { return false; }
  bool dispatch_video(SharedBuffer*) override { return false; }
  st_mutex_t* get_time_lock() override { return nullptr; }
  bool has_audio() const override { return audio; }
  bool has_video() const override { return video; }
  uint8_t get_video_codec() const override { return 7; }
  void delete_forward(HubRelay*) override {}

  // One message as the publisher's chunk reader leaves it in a buffer.
  SharedBuffer* make(const Tag& t) {
    SharedBuffer* b = pool->make(0);
    buffers.push_back(b);
    b->append(t.body.data(), t.body.size());
    b->set_message_header(t.type, uint32_t(t.body.size()), 1, t.ts);
    // What the hub reads of every message as it comes in.
    b->flv_facts = frames.read(t.type, b->data(), b->size());
    return b;
  }
  // The consumer took `b`: the hub adds its reference.
  void keep(SharedBuffer* b) {
    b->add_ref();
    ++kept;
  }
  // Every reference a consumer was given has been released, each once.
  bool all_back() const {
    for (const SharedBuffer* b : buffers)
      if (b->ref_count() != 1) return false;
    return true;
  }
  // References released so far.
  int returned() const {
    int out = kept;
    for (const SharedBuffer* b : buffers) out -= static_cast<int>(b->ref_count()) - 1;
    return out;
  }

  SharedBufferPool* pool = new SharedBufferPool();
  int kept = 0;
  FlvFrameReader frames{RTMPConfig::mCodecIdH265};
  bool audio = false;  // the media flags the packagers read
  bool video = false;
  std::vector<SharedBuffer*> buffers;
};

}  // namespace flv_clip
