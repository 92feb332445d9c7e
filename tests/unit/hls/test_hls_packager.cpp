// The HLS packager with the FLV messages of real clips, fed the way the stream hub feeds it and
// run the way the packaging worker runs it: the segments it writes must decode cleanly, begin
// where a player can start, carry every frame's own times and parameter sets, and every frame
// must go back to the hub. Also its refusals, the stream directory it picks, and its status line.
#include <gtest/gtest.h>
#include <st.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "hls/hls_packager.h"
#include "packaging/packager_queue.h"
#include "packaging/packaging_worker.h"
#include "hub/hub_outputs.h"
#include "output_kinds/output_kinds.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"
#include "unit/hls/hls_root_test_util.h"
#include "unit/http/flv_clip.h"
#include "unit/containers/clip_units.h"
#include "unit/containers/ts_test_util.h"
#include "unit/net/net_test_util.h"

namespace fs = std::filesystem;
using clip_test::run;
using clip_test::slurp;
using flv_clip::FakeHub;
using flv_clip::Tag;

namespace {

const char kUrl[] = "rtmp://H:1936/live/cam1";

bool is_aac_header(const Tag& t) {
  return t.type == 8 && t.body.size() >= 2 && (uint8_t(t.body[0]) >> 4) == 10 && t.body[1] == 0;
}
bool is_video_header(const Tag& t) {
  return t.type == 9 && t.body.size() >= 2 && (uint8_t(t.body[0]) >> 4) == 1 && t.body[1] == 0;
}
bool is_key(const Tag& t) { return t.type == 9 && (uint8_t(t.body[0]) >> 4) == 1; }

int32_t cts_of(const Tag& t) {
  int32_t v = (uint8_t(t.body[2]) << 16) | (uint8_t(t.body[3]) << 8) | uint8_t(t.body[4]);
  return (v & 0x800000) ? v - 0x1000000 : v;
}

// The hub's side of the packager: sequence headers first (again when a new one arrives), frames
// once a header is in, one reference per frame the packager keeps. Metadata is left out.
struct HubRules {
  std::string aac, video;
  uint8_t codec = 0;
  int queued = 0;
  uint32_t run = 0;  // the timeline run the hub stamps on the frames

  int offer(HTTPHls& h, FakeHub& hub, const Tag& t) {
    if (t.type != 8 && t.type != 9) return 1;
    SharedBuffer* b = hub.make(t);
    b->timeline_run = run;
    if (t.type == 8) {
      const bool seq = is_aac_header(t);
      if (seq) aac = t.body;
      if ((seq && h.is_aachdr()) || (!h.is_aachdr() && !aac.empty()))
        h.put_aachdr(read_audio_config(aac));
      if (!h.is_aachdr()) return 1;
    } else {
      const bool seq = is_video_header(t);
      if (seq) {
        video = t.body;
        codec = uint8_t(t.body[0]) & 0x0F;
      }
      if ((seq && h.is_spspps()) || (!h.is_spspps() && !video.empty()))
        h.put_spspps(read_video_config(video, codec, RTMPConfig::mCodecIdH265));
      if (!h.is_spspps()) return 1;
    }
    const int r = h.put_data(b);
    if (r == 0) {
      hub.keep(b);
      ++queued;
    }
    return r;
  }
};

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

std::vector<std::string> packets_of(const std::string& bytes) {
  std::vector<std::string> out;
  for (size_t i = 0; i + 188 <= bytes.size(); i += 188) out.push_back(bytes.substr(i, 188));
  return out;
}

// What one segment file holds, read with the reference TS reader.
struct Segment {
  std::string path;
  std::vector<std::string> packets;
  std::vector<ts_test::Pes> pes;
  int pats = 0;
};

class HlsPackagerTest : public hlstest::MediaRootTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MediaRootTest::SetUp());
    RTMPConfig::mHlsDuration = 1;
  }

  // Feeds every tag as the hub would, with a worker pass after every few frames; the last pass
  // takes whatever is left.
  void feed(HTTPHls& h, FakeHub& hub, HubRules& rules, const std::vector<Tag>& tags,
            int pass_every = 4) {
    int since = 0;
    for (const Tag& t : tags) {
      EXPECT_LE(rules.offer(h, hub, t), 1) << "refused a frame";
      if (++since == pass_every) {
        h.ts_process();
        since = 0;
      }
    }
    h.ts_process();
  }

  std::vector<Segment> segments(const std::string& d) const {
    std::vector<Segment> out;
    for (int n = 0; fs::exists(d + "/" + std::to_string(n) + ".ts"); ++n) {
      Segment s;
      s.path = d + "/" + std::to_string(n) + ".ts";
      const std::string bytes = slurp(s.path);
      EXPECT_EQ(bytes.size() % 188, 0u) << s.path;
      s.packets = packets_of(bytes);
      s.pes = ts_test::collect_pes(s.packets);
      for (const std::string& p : s.packets)
        if (ts_test::parse_packet(p).pid == 0) ++s.pats;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Tables first, then the first packet of a picture a player can start from.
  static void expect_starts_at_picture(const Segment& s, int video_pid) {
    ASSERT_GE(s.packets.size(), 3u);
    EXPECT_EQ(ts_test::parse_packet(s.packets[0]).pid, 0);
    EXPECT_EQ(ts_test::parse_packet(s.packets[1]).pid, kMpegTsPmtPid);
    const ts_test::Packet first = ts_test::parse_packet(s.packets[2]);
    EXPECT_EQ(first.pid, video_pid);
    EXPECT_TRUE(first.pusi);
    EXPECT_TRUE(first.af_flags & 0x40);  // random_access_indicator
  }

  static void expect_decodes_cleanly(const std::string& path) {
    EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + path + "' -f null -"), "") << path;
    EXPECT_EQ(run("ffprobe -v error -show_entries format=format_name -of csv=p=0 '" + path + "'"),
              "mpegts\n")
        << path;
  }
};

// ---------------------------------------------------------------------------------------------

TEST_F(HlsPackagerTest, H264AndAacClipBecomesSegmentsCutAtVideoKeyFrames) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "av", 4, "-c:v libx264 -bf 2 -g 25", "-c:a aac");
  ASSERT_GT(tags.size(), 200u);
  RTMPConfig::mHlsSegment = 2;
  FakeHub hub;
  HubRules rules;
  int h264_pid = -1;
  {
    HTTPHls h(kUrl, false, &hub);
    EXPECT_EQ(h.dir(), dir());
    feed(h, hub, rules, tags);
    h264_pid = h.video_pid();
  }
  EXPECT_EQ(hub.returned(), rules.queued);
  EXPECT_TRUE(hub.all_back());

  const std::vector<Segment> segs = segments(dir());
  ASSERT_GE(segs.size(), 3u);
  std::vector<ts_test::Pes> video, audio;
  for (const Segment& s : segs) {
    SCOPED_TRACE(s.path);
    expect_decodes_cleanly(s.path);
    ASSERT_GE(s.packets.size(), 3u);
    expect_starts_at_picture(s, h264_pid);
    // Tables only in front of video key frames; no audio unit is marked.
    int keys = 0;
    for (const ts_test::Pes& p : s.pes) {
      if (p.stream_id == 0xE0) {
        keys += p.random_access;
        video.push_back(p);
      } else {
        EXPECT_FALSE(p.random_access);
        audio.push_back(p);
      }
    }
    EXPECT_EQ(s.pats, keys);
  }

  // The B-frame clip's segments join where the key picture is presented, for audio too: a
  // segment's audio starts at its first picture (within one AAC frame) and the audio presented
  // before that picture ended the segment before, so a player starting a segment finds no audio
  // ahead of the picture and the one before has sound under its last pictures. The first segment
  // has none before it: the audio presented ahead of its first picture opens it (from the key
  // frame's decoding on) instead of being lost.
  const uint64_t aac_frame = 24 * 90;  // 1024 samples at 44.1 kHz, in whole milliseconds
  for (size_t n = 0; n < segs.size(); ++n) {
    SCOPED_TRACE(segs[n].path);
    uint64_t first_picture = UINT64_MAX, first_audio = UINT64_MAX, first_decode = UINT64_MAX;
    for (const ts_test::Pes& p : segs[n].pes) {
      (p.stream_id == 0xE0 ? first_picture : first_audio) =
          std::min(p.stream_id == 0xE0 ? first_picture : first_audio, p.pts);
      if (p.stream_id == 0xE0)
        first_decode = std::min(first_decode, p.pts_dts_flags == 3 ? p.dts : p.pts);
    }
    ASSERT_NE(first_picture, UINT64_MAX);
    ASSERT_NE(first_audio, UINT64_MAX);
    EXPECT_LT(first_audio, first_picture + aac_frame);
    if (n == 0) {
      EXPECT_GE(first_audio, first_decode);
      continue;
    }
    EXPECT_GE(first_audio, first_picture);
    uint64_t last_audio = 0;
    for (const ts_test::Pes& p : segs[n - 1].pes)
      if (p.stream_id != 0xE0) last_audio = std::max(last_audio, p.pts);
    EXPECT_LT(last_audio, first_picture);
    EXPECT_GE(last_audio + aac_frame, first_picture);
  }

  // Every written unit carries its own frame's times; the first written one is a key frame,
  // everything after it is there.
  std::vector<const Tag*> vtags, atags;
  for (const Tag& t : tags) {
    if (t.type == 9 && t.body[1] == 1) vtags.push_back(&t);
    if (t.type == 8 && t.body[1] == 1) atags.push_back(&t);
  }
  ASSERT_LE(video.size(), vtags.size());
  const size_t v0 = vtags.size() - video.size();
  EXPECT_TRUE(is_key(*vtags[v0]));
  for (size_t i = 0; i < video.size(); ++i) {
    const Tag& t = *vtags[v0 + i];
    // The TS clock starts 1.4 s in (126000 ticks of 90 kHz).
    EXPECT_EQ(video[i].dts, uint64_t(t.ts) * 90 + 126000) << i;
    EXPECT_EQ(video[i].pts, uint64_t(int64_t(t.ts) + cts_of(t)) * 90 + 126000) << i;
    // Annex-B behind a delimiter; a key frame's parameter sets right behind it (ahead of its SEI).
    EXPECT_EQ(video[i].payload.substr(0, 6), std::string("\0\0\0\1\x09\xF0", 6)) << i;
    if (is_key(t)) {
      EXPECT_EQ(video[i].payload.substr(6, 5), std::string("\0\0\0\1\x67", 5)) << i;
      EXPECT_NE(video[i].payload.find(std::string("\0\0\0\1\x68", 5)), std::string::npos) << i;
    } else {
      EXPECT_EQ(video[i].payload.find(std::string("\0\0\0\1\x67", 5)), std::string::npos) << i;
    }
  }
  ASSERT_LE(audio.size(), atags.size());
  ASSERT_GT(audio.size(), 100u);
  const size_t a0 = atags.size() - audio.size();
  for (size_t i = 0; i < audio.size(); ++i) {
    const Tag& t = *atags[a0 + i];
    EXPECT_EQ(audio[i].pts, uint64_t(t.ts) * 90 + 126000) << i;
    const std::string& adts = audio[i].payload;
    ASSERT_EQ(adts.size(), t.body.size() - 2 + 7) << i;
    EXPECT_EQ(uint8_t(adts[0]), 0xFF);
    EXPECT_EQ(uint8_t(adts[1]) & 0xF6, 0xF0);  // sync, MPEG-4, layer 0
    EXPECT_EQ(((uint8_t(adts[3]) & 3) << 11) | (uint8_t(adts[4]) << 3) | (uint8_t(adts[5]) >> 5),
              int(adts.size()));
    EXPECT_EQ(adts.substr(7), t.body.substr(2)) << i;
  }

  const std::string live = slurp(dir() + "/live.m3u8");
  EXPECT_EQ(live.rfind("#EXTM3U\n#EXT-X-VERSION:3\n", 0), 0u) << live;
  EXPECT_NE(live.find("\ncam1/1.ts\n"), std::string::npos) << live;
  EXPECT_FALSE(fs::exists(dir() + "/vod.m3u8"));
}

TEST_F(HlsPackagerTest, YoungLiveListStartsWhereTheFirstSegmentIsPresented) {
  // A player joining a list shorter than three target durations starts at the first segment's
  // earliest decode time; the list names how far after it every medium is presented, as read
  // back from that segment's own units.
  const struct {
    const char* name;
    const char* video;
    const char* audio;
    bool lead;  // whether the segment presents its media after its earliest decode time
  } cases[] = {
      {"bframes_av", "-c:v libx264 -bf 2 -g 25", "-c:a aac", true},
      {"bframes_video", "-c:v libx264 -bf 2 -g 25", "", true},
      {"no_bframes_video", "-c:v libx264 -bf 0 -g 25", "", false},
      {"audio", "", "-c:a aac", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.video && !clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::vector<Tag> tags = flv_clip::ffmpeg_flv(tmp_, c.name, 4, c.video, c.audio);
    ASSERT_GT(tags.size(), 100u);
    FakeHub hub;
    HubRules rules;
    std::string young;
    {
      HTTPHls h(kUrl, false, &hub);
      for (size_t i = 0; i < tags.size(); ++i) {
        EXPECT_LE(rules.offer(h, hub, tags[i]), 1);
        if (i % 4 == 3) h.ts_process();
        // The first list written.
        if (young.empty() && fs::exists(dir() + "/live.m3u8")) young = slurp(dir() + "/live.m3u8");
      }
      h.ts_process();
    }
    EXPECT_TRUE(hub.all_back());
    ASSERT_FALSE(young.empty());
    const std::vector<Segment> segs = segments(dir());
    ASSERT_FALSE(segs.empty());
    // The first unit of each medium in decode order.
    const ts_test::Pes* video = nullptr;
    const ts_test::Pes* audio = nullptr;
    for (const ts_test::Pes& p : segs[0].pes) {
      const ts_test::Pes*& first = p.stream_id == 0xE0 ? video : audio;
      if (!first) first = &p;
    }
    uint64_t zero = UINT64_MAX, presented = 0;
    if (video) zero = video->dts, presented = video->pts;
    if (audio) zero = std::min(zero, audio->pts), presented = std::max(presented, audio->pts);
    const uint64_t lead_ms = (presented - zero + 89) / 90;
    EXPECT_EQ(lead_ms > 0, c.lead) << lead_ms;
    char line[80];
    std::snprintf(line, sizeof line, "#EXT-X-START:TIME-OFFSET=%llu.%03llu,PRECISE=YES\n",
                  (unsigned long long)(lead_ms / 1000), (unsigned long long)(lead_ms % 1000));
    if (c.lead) {
      EXPECT_NE(young.find("#EXT-X-MEDIA-SEQUENCE:0\n" + std::string(line) + "#EXTINF:"),
                std::string::npos)
          << young;
    } else {
      EXPECT_EQ(young.find("#EXT-X-START"), std::string::npos) << young;
    }
    // Two B-frames at 25 fps: the first picture two frames after its decoding.
    if (std::string(c.name).rfind("bframes", 0) == 0) {
      EXPECT_GE(lead_ms, 80u);
    }
    // The stream's end lists all of it, three target durations or more: a start is named only
    // where a player holding itself three target durations behind the end would begin inside the
    // first entry's lead (a list of just three target durations).
    const std::string last = slurp(dir() + "/live.m3u8");
    int64_t span = 0;
    for (size_t at = last.find("#EXTINF:"); at != std::string::npos;
         at = last.find("#EXTINF:", at + 1))
      span += int64_t(std::stod(last.substr(at + 8)) * 1000 + 0.5);
    const int64_t target = std::stoll(last.substr(last.find("#EXT-X-TARGETDURATION:") + 22));
    EXPECT_GE(span, 3 * target * 1000) << last;
    const size_t start = last.find("#EXT-X-START:TIME-OFFSET=");
    if (start != std::string::npos) {
      EXPECT_LT(span - 3 * target * 1000, int64_t(std::stod(last.substr(start + 25)) * 1000 + 0.5))
          << last;
    }
  }
}

TEST_F(HlsPackagerTest, H265ClipGetsParameterSetsWithStartCodesAndItsOwnStreamType) {
  if (!clip_test::has_encoder("libx265")) GTEST_SKIP() << "ffmpeg has no libx265";
  const std::vector<Tag> tags = flv_clip::hevc_flv(tmp_, uint8_t(RTMPConfig::mCodecIdH265));
  ASSERT_GT(tags.size(), 100u);
  FakeHub hub;
  HubRules rules;
  int hevc_pid = -1;
  {
    HTTPHls h(kUrl, false, &hub);
    feed(h, hub, rules, tags);
    hevc_pid = h.video_pid();
    EXPECT_GE(hevc_pid, kMpegTsFirstPid);
  }
  EXPECT_TRUE(hub.all_back());

  const std::vector<Segment> segs = segments(dir());
  ASSERT_GE(segs.size(), 2u);
  size_t raw_audio = 0, audio_units = 0;
  for (const Tag& t : tags) raw_audio += t.type == 8 && t.body[1] == 1;
  for (const Segment& s : segs) {
    SCOPED_TRACE(s.path);
    expect_decodes_cleanly(s.path);
    EXPECT_EQ(first_line(run("ffprobe -v error -select_streams v -show_entries "
                             "stream=codec_name,width,height -of csv=p=0 '" +
                             s.path + "'")),
              "hevc,320,240");
    expect_starts_at_picture(s, hevc_pid);
    // The PMT names H.265 (stream type 0x24).
    const std::string pmt = ts_test::parse_packet(s.packets[1]).payload;
    EXPECT_NE(pmt.find(std::string("\x24\xE1", 2)), std::string::npos);
    // The segment's first picture: delimiter first, then VPS, SPS and PPS each behind a start
    // code, ahead of its SEI and slices.
    const ts_test::Pes* pic = nullptr;
    for (const ts_test::Pes& p : s.pes)
      if (p.pid == hevc_pid && !pic) pic = &p;
    ASSERT_TRUE(pic);
    const std::string& au = pic->payload;
    EXPECT_EQ(au.substr(0, 7), std::string("\0\0\0\1\x46\x01\x50", 7));
    const size_t vps = au.find(std::string("\0\0\0\1\x40\x01", 6));
    const size_t sps = au.find(std::string("\0\0\0\1\x42\x01", 6));
    const size_t pps = au.find(std::string("\0\0\0\1\x44\x01", 6));
    size_t slice = std::string::npos;  // the first IRAP slice (types 16 to 21)
    for (size_t i = 0; i + 4 < au.size() && slice == std::string::npos; ++i)
      if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 &&
          ((uint8_t(au[i + 3]) >> 1) & 0x3F) >= 16 && ((uint8_t(au[i + 3]) >> 1) & 0x3F) <= 21)
        slice = i;
    EXPECT_EQ(vps, 7u);
    ASSERT_NE(slice, std::string::npos);
    EXPECT_LT(vps, sps);
    EXPECT_LT(sps, pps);
    EXPECT_LT(pps, slice);
    for (const ts_test::Pes& p : s.pes) audio_units += p.pid != hevc_pid;
  }
  // Raw frames only: the sequence header (here with a time of its own) is never audio.
  EXPECT_GT(audio_units, 0u);
  EXPECT_LE(audio_units, raw_audio);
}

TEST_F(HlsPackagerTest, AudioOnlyStreamIsCutWithTablesOnlyWhereASegmentStarts) {
  const std::vector<Tag> tags = flv_clip::ffmpeg_flv(tmp_, "a", 4, "", "-c:a aac");
  ASSERT_GT(tags.size(), 150u);
  FakeHub hub;
  HubRules rules;
  {
    HTTPHls h(kUrl, false, &hub);
    feed(h, hub, rules, tags);
    EXPECT_LT(h.video_pid(), 0);
  }
  EXPECT_TRUE(hub.all_back());
  const std::vector<Segment> segs = segments(dir());
  ASSERT_GE(segs.size(), 3u);
  for (const Segment& s : segs) {
    SCOPED_TRACE(s.path);
    expect_decodes_cleanly(s.path);
    EXPECT_EQ(ts_test::parse_packet(s.packets[0]).pid, 0);
    EXPECT_EQ(s.pats, 1);
    ASSERT_FALSE(s.pes.empty());
    EXPECT_TRUE(s.pes[0].random_access);
    for (size_t i = 1; i < s.pes.size(); ++i) EXPECT_FALSE(s.pes[i].random_access) << i;
  }
  const std::string live = slurp(dir() + "/live.m3u8");
  EXPECT_NE(live.find("#EXTINF:1."), std::string::npos) << live;
}

// The playlist marks a discontinuity where the hub says the stream's timeline breaks (a new
// publisher, a leap of its clock), and only there: an RTSP publisher sends its audio header late
// or again, and a publisher may send its metadata twice; neither is a break. The marked segment
// starts at the first frame after the break a segment can start at.
TEST_F(HlsPackagerTest, TheTimelineBreaksWhereTheHubSaysAndNowhereElse) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> av =
      flv_clip::ffmpeg_flv(tmp_, "av", 4, "-c:v libx264 -bf 2 -g 25", "-c:a aac");
  const std::vector<Tag> a = flv_clip::ffmpeg_flv(tmp_, "a", 4, "", "-c:a aac");
  struct Case {
    const char* name;
    const std::vector<Tag>* tags;
    int64_t break_ms;    // where the run changes; -1 for none
    bool on_key;         // at a video key frame (else at the first frame at or past break_ms)
    bool headers_again;  // metadata and both headers sent again at 1.5 s
    int marks;
  };
  const Case cases[] = {
      {"a new publisher at a key frame", &av, 2000, true, false, 1},
      {"a leap between key frames", &av, 1500, false, false, 1},
      {"headers and metadata sent again", &av, -1, false, true, 0},
      {"audio alone, a leap", &a, 1500, false, false, 1},
  };
  RTMPConfig::mHlsSegment = 100;  // every segment stays listed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir());
    FakeHub hub;
    HubRules rules;
    int64_t first_after = -1;  // publisher time of the first frame a marked segment can start at
    {
      HTTPHls h(kUrl, false, &hub);
      bool again = false;
      for (const Tag& t : *c.tags) {
        if (c.break_ms >= 0 && rules.run == 0 && t.ts >= c.break_ms && (!c.on_key || is_key(t)) &&
            !is_aac_header(t) && !is_video_header(t))
          rules.run = 1;
        const bool video_clip = c.tags == &av;
        if (rules.run == 1 && first_after < 0 && !is_aac_header(t) && !is_video_header(t) &&
            (video_clip ? is_key(t) : t.type == 8))
          first_after = int64_t(t.ts) + (video_clip ? cts_of(t) : 0);
        if (c.headers_again && !again && t.ts >= 1500) {
          again = true;
          amf_object_t md;
          md["videocodecid"] = AMFValue(7.0);
          md["audiocodecid"] = AMFValue(10.0);
          h.add_track(md);
          if (!rules.aac.empty()) h.put_aachdr(read_audio_config(rules.aac));
          if (!rules.video.empty())
            h.put_spspps(read_video_config(rules.video, rules.codec, RTMPConfig::mCodecIdH265));
        }
        EXPECT_LE(rules.offer(h, hub, t), 1);
        h.ts_process();
      }
    }
    EXPECT_TRUE(hub.all_back());
    const std::string live = slurp(dir() + "/live.m3u8");
    size_t marks = 0;
    for (size_t at = live.find("#EXT-X-DISCONTINUITY\n"); at != std::string::npos;
         at = live.find("#EXT-X-DISCONTINUITY\n", at + 1))
      ++marks;
    EXPECT_EQ(marks, size_t(c.marks)) << live;
    if (c.marks == 0) continue;
    // The marked segment begins with the first frame after the break that can start one.
    const size_t mark = live.find("#EXT-X-DISCONTINUITY\n");
    const size_t name_at = live.find("cam1/", live.find('\n', mark + 22)) + 5;
    const std::string name = live.substr(name_at, live.find('\n', name_at) - name_at);
    const std::vector<Segment> segs = segments(dir());
    const Segment* marked = nullptr;
    for (const Segment& s : segs)
      if (s.path == dir() + "/" + name) marked = &s;
    ASSERT_NE(marked, nullptr) << name;
    ASSERT_FALSE(marked->pes.empty());
    EXPECT_EQ(int64_t(marked->pes[0].pts) - 126000, first_after * 90) << name;
  }
}

TEST_F(HlsPackagerTest, NewSequenceHeaderAppliesFromItsOwnFramesOn) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  // Two pictures sizes, so the parameter sets differ; the second clip follows the first.
  const std::vector<Tag> big = flv_clip::ffmpeg_flv(tmp_, "big", 2, "-c:v libx264 -g 25", "");
  std::vector<Tag> small =
      flv_clip::ffmpeg_flv(tmp_, "small", 2, "-c:v libx264 -g 25 -vf scale=160:120", "");
  ASSERT_FALSE(big.empty());
  ASSERT_FALSE(small.empty());
  std::vector<Tag> tags = big;
  const uint32_t shift = big.back().ts + 40;
  for (Tag& t : small) {
    t.ts += shift;
    tags.push_back(t);
  }
  // The worker runs once, after both headers: every frame must still get its own sets.
  RTMPConfig::mIOShrink = 100000;
  FakeHub hub;
  HubRules rules;
  {
    HTTPHls h(kUrl, false, &hub);
    feed(h, hub, rules, tags, 1 << 30);
  }
  EXPECT_TRUE(hub.all_back());
  const std::vector<Segment> segs = segments(dir());
  ASSERT_GE(segs.size(), 2u);
  std::vector<std::string> sizes;
  for (const Segment& s : segs) {
    expect_decodes_cleanly(s.path);
    sizes.push_back(first_line(
        run("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + s.path + "'")));
  }
  EXPECT_EQ(sizes.front(), "320,240");
  EXPECT_EQ(sizes.back(), "160,120");
}

// A publisher leaves while the packager stays (a viewer holds the stream): its last segment is
// listed at the worker's next pass, and the listed segments hold every coded frame it sent, for a
// B-frame stream with audio and without; the list does not end (a returning publisher goes on in
// it), and the next publisher's media open a segment of their own behind it.
TEST_F(HlsPackagerTest, StreamEndListsEveryFrameAndTheNextPublisherGoesOn) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const struct {
    const char* name;
    const char* audio;
  } cases[] = {{"ends_av", "-c:a aac"}, {"ends_video", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_);
    fs::create_directories(root_);
    const std::vector<Tag> tags =
        flv_clip::ffmpeg_flv(tmp_, c.name, 3, "-c:v libx264 -bf 2 -g 25", c.audio);
    size_t video = 0, audio = 0;
    for (const Tag& t : tags) {
      video += t.type == 9 && !is_video_header(t) && t.body.size() > 5;
      audio += t.type == 8 && !is_aac_header(t);
    }
    FakeHub hub;
    HubRules rules;
    {
      HTTPHls h(kUrl, false, &hub);
      feed(h, hub, rules, tags);
      h.end_of_stream();
      h.ts_process();
      const std::string live = slurp(dir() + "/live.m3u8");
      EXPECT_EQ(live.find("#EXT-X-ENDLIST"), std::string::npos) << live;
      size_t listed_video = 0, listed_audio = 0;
      const std::vector<Segment> segs = segments(dir());
      for (const Segment& seg : segs) {
        EXPECT_NE(live.find("cam1/" + fs::path(seg.path).filename().string() + "\n"),
                  std::string::npos)
            << seg.path << " not listed:\n"
            << live;
        for (const ts_test::Pes& p : seg.pes) (p.stream_id == 0xE0 ? listed_video : listed_audio)++;
      }
      EXPECT_EQ(listed_video, video);
      EXPECT_EQ(listed_audio, audio);
      // The last segment lasts from its cut (a key frame each second) to its last picture's end.
      EXPECT_NE(live.find("#EXTINF:1.000,\ncam1/" + std::to_string(segs.size() - 1) + ".ts\n"),
                std::string::npos)
          << live;
      // The next publisher: its first key frame opens the next segment.
      feed(h, hub, rules, std::vector<Tag>(tags.begin(), tags.begin() + 40));
      EXPECT_TRUE(fs::exists(dir() + "/" + std::to_string(segs.size()) + ".ts"));
    }
    EXPECT_TRUE(hub.all_back());
  }
}

TEST_F(HlsPackagerTest, VodStreamWritesTheRunningListAndTheFinalBackup) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  RTMPConfig::mHasDash = false;  // HLS keeps the recordings
  const std::vector<Tag> tags = flv_clip::ffmpeg_flv(
      tmp_, "vod", 4, "-c:v libx264 -g 25 -bf 0 -tune zerolatency", "-c:a aac");
  FakeHub hub;
  HubRules rules;
  size_t video_frames = 0;
  {
    HTTPHls h("rtmp://H:1936/live/cam1", true, &hub);
    EXPECT_TRUE(h.isVod());
    // The last frames are still queued when the packager goes: they go back unwritten.
    std::vector<Tag> head(tags.begin(), tags.end() - 10);
    feed(h, hub, rules, head);
    EXPECT_TRUE(fs::exists(dir() + "/vod.m3u8"));
    for (size_t i = tags.size() - 10; i < tags.size(); ++i) rules.offer(h, hub, tags[i]);
    for (const ts_test::Pes& p : ts_test::collect_pes(packets_of(slurp(dir() + "/0.ts"))))
      video_frames += p.stream_id == 0xE0;
  }
  EXPECT_TRUE(hub.all_back());
  EXPECT_FALSE(fs::exists(dir() + "/vod.m3u8"));
  const auto [box, index, list, day_name, time_name] = backup(".ts");
  ASSERT_FALSE(box.empty());
  ASSERT_FALSE(index.empty());
  ASSERT_FALSE(list.empty());
  expect_decodes_cleanly(box);
  EXPECT_EQ(slurp(index).rfind("0.ts|", 0), 0u);
  EXPECT_NE(slurp(list).find("#EXT-X-ENDLIST"), std::string::npos);
  // The box holds more than the first segment: the open one went in too.
  const std::string frames =
      run("ffprobe -v error -count_frames -select_streams v -show_entries "
          "stream=nb_read_frames -of csv=p=0 '" +
          box + "'");
  EXPECT_GT(std::stoul(frames), video_frames);
}

// The stream hub makes the packager when the publisher arrives and feeds it from the publisher's
// own buffer pool; the worker's pass runs it; the pool gets every buffer back.
TEST_F(HlsPackagerTest, ThroughTheStreamHubAndTheWorker) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "hub", 4, "-c:v libx264 -g 25", "-c:a aac");
  RTMPConfig::mHttpEnable = true;
  RTMPConfig::mRtspEnable = false;
  RTMPConfig::mHlsSegment = 2;
  RTMPConfig::mLiveHold = 0;  // the stream ends as its publisher leaves
  OutputKind hls;
  hls.rules = &output_rules::kHls;
  hls.make = [](const OutputJoin& j) {
    return std::unique_ptr<HubOutput>(new HTTPHls(j.url, j.vod, j.hub));
  };
  register_output_kind(hls);
  const size_t registered = PackagingWorker::shared().packager_count();
  const uint64_t live_buffers = SharedBuffer::bufcount;

  RTMPSession* pub = new RTMPSession(nullptr, nullptr);
  pub->set_tcurl("rtmp://H:1936/live");
  pub->set_stream("cam1");
  ASSERT_EQ(1, rtmpManager.add_publisher(kUrl, pub));
  EXPECT_EQ(PackagingWorker::shared().packager_count(), registered + 1);
  RTMPApplication* hub = static_cast<RTMPApplication*>(pub->hub_link);
  ASSERT_NE(hub, nullptr);
  int passes = 0;
  for (const Tag& t : tags) {
    if (t.type != 8 && t.type != 9) continue;
    SharedBuffer* b = pub->get_shared_cache(t.body.size());
    ASSERT_NE(b, nullptr);
    b->append(t.body.data(), t.body.size());
    b->msg_timestamp = t.ts;
    if (t.type == 9)
      hub->dispatch_video(b);
    else
      hub->dispatch_audio(b);
    pub->put_shared_cache(b);
    passes += PackagingWorker::shared().exec_pass();
  }
  EXPECT_GT(passes, 100);
  EXPECT_FALSE(PackagingWorker::shared().exec_pass());    // nothing left: the worker would rest
  rtmpManager.delete_publisher(kUrl, pub);  // the hub goes, and its packager with it
  EXPECT_EQ(PackagingWorker::shared().packager_count(), registered);
  pub->free_data();
  pub->free_shared_cache();
  delete pub;
  clear_output_kinds();
  EXPECT_EQ(SharedBuffer::bufcount, live_buffers);

  // Whatever host the publisher named, its stream is the default virtual host's.
  const std::string hub_dir = root_ + "/" + kDefaultVhost + "/cam1";
  const std::vector<Segment> segs = segments(hub_dir);
  ASSERT_GE(segs.size(), 2u);
  for (const Segment& s : segs) expect_decodes_cleanly(s.path);
  EXPECT_TRUE(fs::exists(hub_dir + "/live.m3u8"));
}

// ---------------------------------------------------------------------------------------------
// refusals and the queue

std::string aac_header() { return std::string("\xAF\x00\x12\x10", 4); }

// A real AVC sequence header (the first video tag of an ffmpeg FLV).
std::string avc_header(const std::string& tmp) {
  for (const Tag& t : flv_clip::ffmpeg_flv(tmp, "hdr", 1, "-c:v libx264 -frames:v 1", ""))
    if (is_video_header(t)) return t.body;
  return std::string();
}

TEST_F(HlsPackagerTest, UnusableHeadersAreRefused) {
  FakeHub hub;
  HTTPHls h(kUrl, false, &hub);
  testing::internal::CaptureStderr();
  EXPECT_EQ(h.put_aachdr(read_audio_config(std::string("\xAF\x00\x12", 3))), -1);
  EXPECT_FALSE(h.is_aachdr());
  const struct {
    uint8_t codec;
    std::string header;
    const char* line;
  } cases[] = {
      // An AVC record too short to hold its NAL length size (byte 9) or any set.
      {7, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x1f", 9), "- get_sps_pps("},
      {7, std::string("\x17\x00\x00\x00\x00", 5), "- get_sps_pps("},
      {12, std::string("\x1C\x00\x00\x00\x00\x01\x01", 7), "- bad sps-pps data(width & height)"},
      {12, std::string(), "- bad sps-pps data(width & height)"},
      {2, std::string("\x12\x00\x00\x00\x00", 5), "- no support codec id(2)."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(h.put_spspps(read_video_config(c.header, c.codec, RTMPConfig::mCodecIdH265)), -1)
        << c.line;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("-bad aac hdr"), std::string::npos);
  for (const auto& c : cases) EXPECT_NE(err.find(c.line), std::string::npos) << c.line;
  EXPECT_FALSE(h.is_spspps());
  EXPECT_LT(h.video_pid(), 0);
  EXPECT_EQ(h.put_aachdr(read_audio_config(aac_header())), 0);
  EXPECT_TRUE(h.is_aachdr());
  EXPECT_GE(h.audio_pid(), kMpegTsFirstPid);
}

TEST_F(HlsPackagerTest, MetadataCodecsAndQueueLimits) {
  FakeHub hub;
  HTTPHls h(kUrl, false, &hub);
  testing::internal::CaptureStderr();
  // The number H.265 encoders send is no codec the metadata table knows.
  amf_object_t md;
  md["videocodecid"] = AMFValue(12.0);
  md["audiocodecid"] = AMFValue(10.0);
  EXPECT_EQ(h.add_track(md), 0);
  ASSERT_EQ(h.put_aachdr(read_audio_config(aac_header())), 0);
  SharedBuffer* v = hub.make({9, 40, std::string("\x27\x01\x00\x00\x00\x00\x00\x00\x01\x41", 10)});
  EXPECT_EQ(h.put_data(v), -2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not support amf1: 12"), std::string::npos) << err;
  EXPECT_NE(err.find("ignore add track"), std::string::npos) << err;
  EXPECT_NE(err.find("put data unknown video codec(-1)"), std::string::npos) << err;

  // ioshrink frames fit; then every refusal counts, reported once: on the first of the stream.
  RTMPConfig::mIOShrink = 24;
  const Tag a{8, 23, std::string("\xAF\x01\x21\x10\x04\x60\x8C\x1C", 8)};
  for (int i = 0; i < 24; ++i) {
    SharedBuffer* b = hub.make(a);
    ASSERT_EQ(h.put_data(b), 0) << i;
    hub.keep(b);
  }
  testing::internal::CaptureStderr();
  for (int i = 0; i < 1001; ++i) EXPECT_EQ(h.put_data(hub.make(a)), -3);
  err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("queue drop frame"); at != std::string::npos;
       at = err.find("queue drop frame", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << err;

  // Memory short: nothing is queued, and a pass gives back what it takes without writing.
  SharedBuffer* late = hub.make(a);  // a buffer made clears the flag again: made first
  RTMPConfig::mMaxMemory = true;
  EXPECT_EQ(h.put_data(late), -3);
  EXPECT_EQ(h.ts_process(), 24);
  EXPECT_EQ(hub.returned(), 24);
  EXPECT_TRUE(hub.all_back());
  RTMPConfig::mMaxMemory = false;
  EXPECT_EQ(h.ts_process(), 0);
  EXPECT_FALSE(fs::exists(dir() + "/0.ts"));
  // The queue takes frames again once the worker has emptied it.
  SharedBuffer* b = hub.make(a);
  EXPECT_EQ(h.put_data(b), 0);
  hub.keep(b);
  EXPECT_EQ(h.ts_process(), 1);
  EXPECT_TRUE(hub.all_back());
}

// With no frame count configured, a worker that is held up loses nothing until the oldest queued
// frame has waited the whole bound, or the queue holds its bytes; the first refusal of the stream
// is reported, the rest only counted, and the queue takes frames again once the worker has run.
TEST_F(HlsPackagerTest, QueueIsBoundedByWaitAndBytesNotByCount) {
  static int64_t now_ms = 0;
  PackagerQueueBound::set_clock([] { return now_ms; });
  RTMPConfig::mIOShrink = 0;
  FakeHub hub;
  HTTPHls h(kUrl, false, &hub);
  ASSERT_EQ(h.put_aachdr(read_audio_config(aac_header())), 0);
  const Tag small{8, 0, std::string("\xAF\x01\x21\x10\x04\x60\x8C\x1C", 8)};
  const Tag large{9, 0, std::string("\x17\x01\x00\x00\x00") + std::string(1 << 20, 'x')};
  struct Step {
    const char* what;
    int64_t at_ms;
    const Tag* tag;
    int count;
    int result;  // of the last put
  };
  const Step steps[] = {
      {"ten seconds of a 30 fps stream with audio, far past 24 frames", 0, &small, 770, 0},
      {"the oldest has waited the whole bound", PackagerQueueBound::kMaxWaitMs, &small, 1, 0},
      {"the oldest has waited past the bound", PackagerQueueBound::kMaxWaitMs + 1, &small, 3, -3},
  };
  int queued = 0;
  testing::internal::CaptureStderr();
  for (const Step& st : steps) {
    now_ms = st.at_ms;
    int r = 0;
    for (int i = 0; i < st.count; ++i) {
      SharedBuffer* b = hub.make(*st.tag);
      r = h.put_data(b);
      if (r == 0) {
        hub.keep(b);
        ++queued;
      }
    }
    EXPECT_EQ(r, st.result) << st.what;
  }
  EXPECT_EQ(h.ts_process(), queued);
  // Bytes: 8 MiB of 1 MiB frames fit (the first always does), the next is refused.
  int taken = 0;
  for (int i = 0; i < 9; ++i) {
    SharedBuffer* b = hub.make(large);
    if (h.put_data(b) == 0) {
      hub.keep(b);
      ++taken;
    }
  }
  EXPECT_EQ(taken, int(PackagerQueueBound::kMaxBytes / ((1 << 20) + 5)));
  EXPECT_EQ(h.ts_process(), taken);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = err.find("queue drop frame"); at != std::string::npos;
       at = err.find("queue drop frame", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << "reported once per stream: " << err;
  EXPECT_TRUE(hub.all_back());
  PackagerQueueBound::set_clock(nullptr);
}

// A worker held up past the queue's bound (a core that cannot keep up): the refused frames leave
// no hole in a listed segment. The segment being built is given up whole (never listed, its file
// gone), the next one starts at the next key frame marked as a discontinuity, every listed segment
// holds every frame of its duration, and the stream says so once. Also when the refusals begin
// right behind the key frame that opened the segment, which then held that frame alone.
TEST_F(HlsPackagerTest, FramesRefusedMidSegmentGiveUpTheWholeSegment) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> av =
      flv_clip::ffmpeg_flv(tmp_, "av", 6, "-c:v libx264 -bf 2 -g 25", "-c:a aac");
  constexpr size_t kBound = 12;  // the queue's bound, reached while the worker is held up
  // The key picture that opens the third segment (an AVC key frame's NAL units, not its header).
  size_t key = 0;
  while (key < av.size() && !(av[key].type == 9 && av[key].body.size() > 1 &&
                               uint8_t(av[key].body[0]) == 0x17 && av[key].body[1] == 1 &&
                               av[key].ts >= 2000))
    ++key;
  ASSERT_LT(key, av.size());
  struct Case {
    const char* what;
    size_t held_from;  // the first tag behind which no pass runs, up to 2.8 s (0: from 2.4 s)
    int every;         // tags between passes otherwise
  } cases[] = {
      {"held from 2.4 s", 0, 4},
      {"the queue full right behind the key frame", key - (kBound - 1), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(dir());
    RTMPConfig::mIOShrink = kBound;
    RTMPConfig::mHlsSegment = 100;  // every segment stays listed
    FakeHub hub;
    HubRules rules;
    int refused = 0, video_pid = -1;
    size_t first_refused = 0;
    testing::internal::CaptureStderr();
    {
      HTTPHls h(kUrl, false, &hub);
      int since = 0;
      for (size_t i = 0; i < av.size(); ++i) {
        const Tag& t = av[i];
        if (rules.offer(h, hub, t) < 0 && refused++ == 0) first_refused = i;
        const bool held = t.ts < 2800 && (k.held_from > 0 ? i >= k.held_from : t.ts >= 2400);
        if (!held && ++since % k.every == 0) h.ts_process();
      }
      h.ts_process();
      video_pid = h.video_pid();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(hub.all_back());
    EXPECT_GT(refused, 0);
    if (k.held_from > 0) {
      EXPECT_EQ(first_refused, key + 1) << "refused from right behind the key frame";
    }
    EXPECT_EQ(1u, nettest::occurrences(err, "queue drop frame")) << err;

    const std::string live = slurp(dir() + "/live.m3u8");
    const double audio_step = 1024 * 90000.0 / 44100;
    std::vector<std::string> listed;
    int marks = 0;
    bool marked = false;
    uint64_t last_video = 0, last_audio = 0;
    std::istringstream in(live);
    for (std::string line, name; std::getline(in, line);) {
      if (line == "#EXT-X-DISCONTINUITY") {
        marked = true;
        ++marks;
      }
      if (line.compare(0, 8, "#EXTINF:") != 0) continue;
      const double seconds = std::atof(line.c_str() + 8);
      ASSERT_TRUE(std::getline(in, name));
      name = name.substr(name.find('/') + 1);
      listed.push_back(name);
      SCOPED_TRACE(name);
      const std::vector<ts_test::Pes> pes =
          ts_test::collect_pes(packets_of(slurp(dir() + "/" + name)));
      std::vector<uint64_t> video, audio;
      for (const ts_test::Pes& p : pes) (p.pid == video_pid ? video : audio).push_back(p.dts);
      // Every picture of its duration, and audio without a hole inside or at an unmarked join.
      EXPECT_EQ(int(video.size()), int(seconds * 25 + 0.5)) << live;
      if (!marked && last_audio != 0) audio.insert(audio.begin(), last_audio);
      if (!marked && last_video != 0 && !video.empty()) {
        EXPECT_EQ(video.front() - last_video, 3600u) << "a picture lost at the join";
      }
      std::sort(audio.begin(), audio.end());
      for (size_t i = 1; i < audio.size(); ++i)
        EXPECT_LT(double(audio[i] - audio[i - 1]), 1.5 * audio_step)
            << "audio lost at " << audio[i];
      last_video = video.empty() ? 0 : video.back();
      last_audio = audio.empty() ? 0 : audio.back();
      marked = false;
    }
    EXPECT_EQ(1, marks) << live;
    EXPECT_GE(listed.size(), 4u) << live;
    // The given-up segment's file is gone: every segment file left is listed.
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().extension() != ".ts") continue;
      EXPECT_NE(std::find(listed.begin(), listed.end(), e.path().filename().string()),
                listed.end())
          << e.path();
    }
  }
}

TEST_F(HlsPackagerTest, SequenceHeaderFramesAreNotMuxedButFramesAtTimeZeroAre) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::string avc = avc_header(tmp_);
  ASSERT_FALSE(avc.empty());
  FakeHub hub;
  HubRules rules;
  const std::vector<Tag> tags = {
      {9, 1000, avc},  // header with a time of its own
      {8, 1000, aac_header()},
      {9, 1000, std::string("\x17\x00\x00\x00", 4)},          // shorter than a tag header
      {9, 1000, std::string("\x17\x00\x00\x00\x00\x01", 6)},  // a cut header frame: no byte 9
      {9, 1000, std::string("\x57\x01\x00\x00\x00\x00\x00\x00\x02\x65\x88", 11)},  // video info
  };
  {
    HTTPHls h(kUrl, false, &hub);
    for (const Tag& t : tags) rules.offer(h, hub, t);
    EXPECT_EQ(h.ts_process(), rules.queued);
  }
  EXPECT_TRUE(hub.all_back());
  // Nothing could start a segment, so no file was opened.
  EXPECT_FALSE(fs::exists(dir() + "/0.ts"));
  // A key frame at time 0 is a picture like any other (most publishers start there): it opens
  // the first segment.
  {
    HTTPHls h(kUrl, false, &hub);
    rules.offer(h, hub, {9, 0, avc});
    rules.offer(h, hub, {9, 0, std::string("\x17\x01\x00\x00\x00\x00\x00\x00\x02\x65\x88", 11)});
    h.ts_process();
  }
  EXPECT_TRUE(hub.all_back());
  EXPECT_TRUE(fs::exists(dir() + "/0.ts"));
}

// Frames of a real clip cut short, with bits flipped and lengths gone wrong, after good headers:
// the packager muxes what it can, never reads past a frame, and gives every frame back.
TEST_F(HlsPackagerTest, DamagedFramesAreSurvived) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "dmg", 2, "-c:v libx264 -bf 2 -g 10", "-c:a aac");
  std::vector<Tag> frames;
  for (const Tag& t : tags)
    if ((t.type == 8 || t.type == 9) && !is_aac_header(t) && !is_video_header(t))
      frames.push_back(t);
  ASSERT_FALSE(frames.empty());
  std::mt19937 rng(7);
  FakeHub hub;
  HubRules rules;
  testing::internal::CaptureStderr();
  {
    HTTPHls h(kUrl, false, &hub);
    for (const Tag& t : tags)
      if (is_aac_header(t) || is_video_header(t)) rules.offer(h, hub, t);
    for (int round = 0; round < 3000; ++round) {
      Tag t = frames[rng() % frames.size()];
      t.ts = 1000 + round * 20;
      for (int flips = rng() % 6; flips > 0 && !t.body.empty(); --flips)
        t.body[rng() % t.body.size()] ^= char(1 << (rng() % 8));
      if (rng() % 3 == 0) t.body.resize(rng() % (t.body.size() + 1));
      rules.offer(h, hub, t);
      if (round % 5 == 0) h.ts_process();
    }
    h.ts_process();
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(hub.returned(), rules.queued);
  EXPECT_TRUE(hub.all_back());
}

TEST_F(HlsPackagerTest, UnsafeStreamNamesGetNoFiles) {
  if (!clip_test::has_encoder("libx264")) GTEST_SKIP() << "ffmpeg has no libx264";
  const std::vector<Tag> tags =
      flv_clip::ffmpeg_flv(tmp_, "bad", 3, "-c:v libx264 -g 25", "-c:a aac");
  for (const char* url :
       {"rtmp://H/live/../../escape", "rtmp://../live/escape", "rtmp://H/live/a/./b"}) {
    SCOPED_TRACE(url);
    FakeHub hub;
    HubRules rules;
    testing::internal::CaptureStderr();
    {
      HTTPHls h(url, true, &hub);
      EXPECT_EQ(h.dir(), "");
      feed(h, hub, rules, tags);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string(") bad rtmp url(") + url + ")."), std::string::npos) << err;
    EXPECT_TRUE(hub.all_back());
    EXPECT_TRUE(fs::is_empty(root_));
    EXPECT_FALSE(fs::exists(tmp_ + "/escape"));
    EXPECT_FALSE(fs::exists(root_ + "/../escape"));
  }
}

TEST_F(HlsPackagerTest, StatusLineAndWhoKeepsTheRecordings) {
  FakeHub hub;
  {
    RTMPConfig::mHttpPort = 8080;
    HTTPHls h(kUrl, false, &hub);
    char addr[32];
    snprintf(addr, sizeof addr, "%p", (void*)&h);
    EXPECT_EQ(h.get_info(), std::string("http-hls(obj: ") + addr +
                                ", vod: no, url: http://H:8080/live/cam1.m3u8)");
  }
  const struct {
    bool vod;
    bool has_dash;
    int vod_mode;
    bool keeps;
  } cases[] = {
      {false, true, 1, false}, {false, false, 0, false}, {true, true, 0, false},  // DASH keeps them
      {true, true, 1, true},   {true, false, 0, true},
  };
  for (const auto& c : cases) {
    RTMPConfig::mHasDash = c.has_dash;
    RTMPConfig::mVodMode = c.vod_mode;
    HTTPHls h(kUrl, c.vod, &hub);
    EXPECT_EQ(h.isVod(), c.keeps) << c.vod << c.has_dash << c.vod_mode;
    EXPECT_NE(h.get_info().find(c.keeps ? ", vod: yes," : ", vod: no,"), std::string::npos);
  }
}

}  // namespace
