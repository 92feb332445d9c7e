// Real RTP from ffmpeg, captured at run time: H.264 + AAC and H.265 over UDP, and H.264 + AAC
// interleaved in an RTSP connection to a scripted listener. What the converter makes of it is
// written as FLV and read back with ffprobe: the codecs, the frame counts, and timestamps that do
// not go back.
//
// With MV_RTSP_SEED_DIR set, the captures are also written there as fuzz seed files
// (<dir>/<target>/<name>), which is how tests/fuzz/corpus was made.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "rtp/rtp_parse.h"
#include "rtsp/rtp_to_rtmp.h"
#include "rtsp/rtsp_parse.h"
#include "rtsp/sdp_parse.h"
#include "rtsp_test_util.h"
#include "runtime/result_code.h"
#include "config/rtmp_config.h"
#include "runtime/str_utils.h"

using namespace Brennavoltique;
using namespace rtsptest;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// ---- fuzz seeds ---------------------------------------------------------------------------------

void write_seed(const std::string& target, const std::string& name, const std::string& bytes) {
  const char* dir = getenv("MV_RTSP_SEED_DIR");
  if (!dir || !*dir) return;
  const std::string d = std::string(dir) + "/" + target;
  mkdir(dir, 0755);
  mkdir(d.c_str(), 0755);
  std::ofstream(d + "/" + name, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Packets as the RTP fuzz targets read them: each a 16-bit big-endian length and the bytes.
std::string records(const std::vector<std::string>& packets, size_t max_bytes) {
  std::string out;
  for (const auto& p : packets) {
    if (out.size() + p.size() + 2 > max_bytes) break;
    out += bytes({int(p.size() >> 8), int(p.size() & 255)}) + p;
  }
  return out;
}

// ---- SDP to converter, as the RTSP hub sets it up
// ----------------------------------------------------

struct Track {
  int payload = -1;
  std::string codec;  // lower case
};

Track track_of(const CSdpParse& sdp, const std::string& media) {
  Track t;
  sdp_media_s m;
  if (sdp.getMedia(media, m) < 0) return t;
  sdp_value rtpmap;
  m.get_attr("rtpmap", rtpmap);
  t.payload = rtpmap.get_payload();
  t.codec = rtpmap.get_mediatype();
  to_lower(t.codec);
  return t;
}

// Configures the converter from the SDP; the payload types of the tracks it took.
std::pair<Track, Track> configure(const std::string& sdp_text, RTP2Rtmp& conv) {
  CSdpParse sdp;
  EXPECT_EQ(sdp.putData(sdp_text), 0) << sdp_text;
  Track audio = track_of(sdp, "audio"), video = track_of(sdp, "video");
  if (audio.codec == "mpeg4-generic") {
    uint32_t rate = 0;
    uint16_t channels = 0;
    std::string asc;
    sdp.getAudioTag(rate, channels);
    EXPECT_EQ(sdp.getAudioSpecificConfig(asc), 0);
    CaptureStderr();
    const int au = sdp.getAuLength();
    GetCapturedStderr();
    EXPECT_TRUE(conv.set_aac(static_cast<uint32_t>(audio.payload), rate, au, asc)) << sdp_text;
  }
  if (video.codec == "h264") {
    std::string sps, pps;
    sdp.getSpsPps(sps, pps);
    conv.set_h264(static_cast<uint32_t>(video.payload), sps, pps);
  } else if (video.codec == "h265") {
    std::string vps, sps, pps;
    sdp.getVpsSpsPps(vps, sps, pps);
    conv.set_h265(static_cast<uint32_t>(video.payload), vps, sps, pps);
  }
  return {audio, video};
}

// What the packets sent should come out as: every frame of each medium, the last one too (ffmpeg
// marks the last packet of each, and a marked frame goes once it is whole).
struct Expected {
  int video_frames = 0;
  int audio_units = 0;
};

Expected expected_from(const std::vector<std::string>& packets, const Track& audio,
                       const Track& video) {
  Expected e;
  if (video.payload > 0)
    e.video_frames = static_cast<int>(sent_frames(packets, video.payload).frame_ts.size());
  if (audio.payload > 0) {
    Sent s = sent_frames(packets, audio.payload);
    for (size_t i = 0; i < s.aus.size(); ++i) e.audio_units += s.aus[i];
  }
  return e;
}

void check_times(const std::string& flv) {
  auto video = probe_times(flv, "v");
  EXPECT_GT(video.size(), 10u);
  for (size_t i = 1; i < video.size(); ++i)
    EXPECT_GE(video[i].second, video[i - 1].second) << "video dts " << i;
  auto audio = probe_times(flv, "a");
  EXPECT_GT(audio.size(), 10u);
  for (size_t i = 1; i < audio.size(); ++i)
    EXPECT_GT(audio[i].first, audio[i - 1].first) << "audio pts " << i;
}

class RealRtp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(st_ready());
    if (!have_ffmpeg_encoder("libx264") || !have_ffmpeg_encoder("aac"))
      GTEST_SKIP() << "ffmpeg without libx264/aac";
  }
};

// H.264 with B-frames and stereo AAC over UDP: through the UDP packet front (proxy mode, as the
// hub drains it) into the converter, out as an FLV file ffprobe decodes.
TEST_F(RealRtp, H264AndAacOverUdpBecomePlayableFlv) {
  const int frames = 50;
  RtpCapture cap = capture_rtp(
      "-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
      "-map 0:v -frames:v " +
      std::to_string(frames) +
      " -c:v libx264 -g 25 -f rtp URL "
      "-map 1:a -t 2 -ac 2 -c:a aac -f rtp URL");
  ASSERT_TRUE(cap.ok);
  RTP2Rtmp conv;
  auto tracks = configure(cap.sdp, conv);
  ASSERT_EQ(tracks.first.codec, "mpeg4-generic");
  ASSERT_EQ(tracks.second.codec, "h264");
  ASSERT_EQ(static_cast<int>(sent_frames(cap.packets, tracks.second.payload).frame_ts.size()),
            frames);

  RTPParse front;
  front.setproxy(true);
  front.setaac(tracks.first.payload);
  front.seth264(tracks.second.payload);
  FlvWriter flv;
  for (const auto& p : cap.packets) {
    ASSERT_EQ(
        front.put_data(reinterpret_cast<const uint8_t*>(p.data()), static_cast<int>(p.size())), 0);
    while (rtp_data* d = front.get_data()) {
      conv.to_rtmp(reinterpret_cast<char*>(d->data), static_cast<int>(d->length), flv.audio_sink(),
                   flv.video_sink());
      front.put_cache(d);
    }
  }
  const Expected e = expected_from(cap.packets, tracks.first, tracks.second);
  EXPECT_EQ(e.video_frames, frames);
  EXPECT_GT(e.audio_units, 60);
  EXPECT_EQ(flv.count(9), static_cast<size_t>(e.video_frames) + 1);  // + the sequence header
  EXPECT_EQ(flv.count(8), static_cast<size_t>(e.audio_units) + 1);

  TempDir dir;
  const std::string path = dir.file("out.flv");
  ASSERT_TRUE(flv.write(path));
  auto probed = probe_frames(path);
  EXPECT_EQ(probed["h264"], e.video_frames)
      << run_output("ffprobe -v error -show_streams '" + path + "' 2>&1");
  EXPECT_EQ(probed["aac"], e.audio_units);
  check_times(path);

  write_seed("sdp", "ffmpeg_h264_aac.sdp", cap.sdp);
  write_seed("rtp_receive", "ffmpeg_h264_aac", records(cap.packets, 6000));
  std::vector<std::string> video, audio;
  for (const auto& p : cap.packets)
    (rtp_pt(p) == tracks.second.payload ? video : audio).push_back(p);
  write_seed("rtp_depacketizer", "h264_start", bytes({1}) + records(video, 6000));
  write_seed("rtp_depacketizer", "aac", bytes({0}) + records(audio, 3000));
  write_seed("rtp_depacketizer", "convert_h264_aac", bytes({3}) + records(cap.packets, 8000));
}

// H.265 (ffmpeg puts VPS/SPS/PPS in an aggregation packet and not in the SDP). The FLV tags are
// read back as an H.265 elementary stream: stock ffprobe has no FLV codec id for H.265.
TEST_F(RealRtp, H265OverUdpBecomesDecodableVideo) {
  if (!have_ffmpeg_encoder("libx265")) GTEST_SKIP() << "ffmpeg without libx265";
  const int frames = 30;
  RtpCapture cap =
      capture_rtp("-f lavfi -i testsrc=size=320x240:rate=25 -frames:v " + std::to_string(frames) +
                  " -pix_fmt yuv420p -c:v libx265 -x265-params log-level=error -f rtp URL");
  ASSERT_TRUE(cap.ok);
  RTP2Rtmp conv;
  auto tracks = configure(cap.sdp, conv);
  ASSERT_EQ(tracks.second.codec, "h265");
  FlvWriter flv;
  CaptureStderr();
  for (const auto& p : cap.packets)
    conv.to_rtmp(p.data(), static_cast<int>(p.size()), flv.audio_sink(), flv.video_sink());
  GetCapturedStderr();
  const Expected e = expected_from(cap.packets, tracks.first, tracks.second);
  ASSERT_EQ(e.video_frames, frames);
  ASSERT_EQ(flv.count(9), static_cast<size_t>(e.video_frames) + 1);
  const auto& hdr = flv.tags[0].body;
  ASSERT_EQ(static_cast<uint8_t>(hdr[0]), 0x10 | RTMPConfig::mCodecIdH265);  // key frame, H.265
  ASSERT_EQ(hdr[1], 0);

  // hvcC arrays (read here independently of the code under test), then each tag's units.
  std::string annexb;
  const std::string rec = hdr.substr(5);
  ASSERT_GT(rec.size(), 23u);
  size_t pos = 23;
  for (int a = 0, n = static_cast<uint8_t>(rec[22]); a < n; ++a) {
    ASSERT_LE(pos + 3, rec.size());
    int count = be16(rec, pos + 1);
    pos += 3;
    for (int k = 0; k < count; ++k) {
      size_t len = be16(rec, pos);
      annexb += bytes({0, 0, 0, 1}) + rec.substr(pos + 2, len);
      pos += 2 + len;
    }
  }
  ASSERT_EQ(pos, rec.size());
  int64_t last_dts = -1;
  for (size_t t = 1; t < flv.tags.size(); ++t) {
    const std::string& body = flv.tags[t].body;
    ASSERT_EQ(body[1], 1);
    EXPECT_GE(static_cast<int64_t>(flv.tags[t].time), last_dts);
    last_dts = flv.tags[t].time;
    for (size_t at = 5; at + 4 <= body.size();) {
      size_t len = be32(body, at);
      annexb += bytes({0, 0, 0, 1}) + body.substr(at + 4, len);
      at += 4 + len;
    }
  }
  TempDir dir;
  const std::string path = dir.file("out.hevc");
  std::ofstream(path, std::ios::binary)
      .write(annexb.data(), static_cast<std::streamsize>(annexb.size()));
  EXPECT_EQ(probe_frames(path)["hevc"], e.video_frames);

  write_seed("rtp_depacketizer", "h265", bytes({2}) + records(cap.packets, 6000));
  write_seed("rtp_depacketizer", "convert_h265", bytes({4}) + records(cap.packets, 6000));
  write_seed("rtp_receive", "ffmpeg_h265", records(cap.packets, 6000));
}

// ---- RTSP interleaved
// -----------------------------------------------------------------------------

// Plays the server side of an RTSP publish well enough for ffmpeg: OK to everything, the Transport
// echoed, a session id. Records every byte received.
struct ScriptedRtspServer {
  std::string raw;
  std::string sdp;
  std::vector<std::string> methods;
  int reply_errors = 0;

  bool serve(int fd) {
    RTSPParse parse;
    char buf[16384];
    // Until ffmpeg hangs up, however slowly a loaded machine encodes; the bound only ends a hung
    // encoder (ctest's own time-out is shorter).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return true;
      raw.append(buf, static_cast<size_t>(n));
      int rc = parse.putData(static_cast<int>(n), buf);
      if (rc != RC_SUCCESS && rc != RC_BUSY) return false;
      while (RTSPPackage* m = parse.getPacket()) {
        std::unique_ptr<RTSPPackage> msg(m);
        methods.push_back(msg->getMethod());
        RTSPResponse r(nullptr);
        r.setVersion("RTSP/1.0");
        r.setStatusCode("200");
        r.setStatusDes("OK");
        r.setUnknown("CSeq", msg->getValue("CSeq"));
        r.setUnknown("Server", "morvalentix");
        if (msg->isOptions()) r.setUnknown("Public", "OPTIONS, ANNOUNCE, SETUP, RECORD, TEARDOWN");
        if (msg->isAnnounce()) sdp = msg->getBody();
        if (msg->isSetup()) r.setUnknown("Transport", msg->getValue("Transport"));
        if (!msg->isOptions() && !msg->isAnnounce()) r.setUnknown("Session", "1185474201");
        const std::string out = r.toString(false);
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) ++reply_errors;
      }
      while (RTSPTcpData* f = parse.getData()) parse.putCache(f);
    }
    return false;
  }
};

TEST_F(RealRtp, RtspInterleavedPublishSurvivesAnyReadSplit) {
  uint16_t port = 0;
  int lfd = bound_socket(SOCK_STREAM, port);
  ASSERT_GE(lfd, 0);
  ASSERT_EQ(listen(lfd, 1), 0);
  const int frames = 40;
  Child ff(
      "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 -f "
      "lavfi -i "
      "sine=sample_rate=48000 -t " +
      std::to_string(frames / 25.0) +
      " -c:v libx264 -bf 2 -c:a aac "
      "-f rtsp -rtsp_transport tcp rtsp://127.0.0.1:" +
      std::to_string(port) + "/live/cam");
  // ffmpeg connects only once its encoders gave their first packets (the SDP needs them): on a
  // loaded machine that may take minutes. Waited for as long as it runs.
  pollfd p{lfd, POLLIN, 0};
  int ready = 0;
  while (ready == 0 && ff.running()) ready = poll(&p, 1, 100);
  ASSERT_EQ(ready, 1) << "ffmpeg ended without connecting";
  int cfd = accept(lfd, nullptr, nullptr);
  close(lfd);
  ASSERT_GE(cfd, 0);
  ScriptedRtspServer server;
  const bool served = server.serve(cfd);
  close(cfd);
  ASSERT_TRUE(served);
  EXPECT_TRUE(ff.ok());
  EXPECT_EQ(server.reply_errors, 0);
  ASSERT_GE(server.methods.size(), 4u);
  EXPECT_EQ(server.methods[0], "OPTIONS");
  EXPECT_EQ(server.methods[1], "ANNOUNCE");
  EXPECT_EQ(server.methods.back(), "TEARDOWN");

  // The recorded stream, cut at random places, gives the same messages and frames every time.
  std::vector<std::string> messages, reference;
  std::mt19937 rng(2024);
  for (int round = 0; round < 6; ++round) {
    RTSPParse parse;
    std::vector<std::string> msgs, frames_seen;
    size_t pos = 0;
    while (pos < server.raw.size()) {
      size_t n = std::min<size_t>(round == 0 ? server.raw.size() : 1 + rng() % (round * 700),
                                  server.raw.size() - pos);
      int rc = parse.putData(static_cast<int>(n), server.raw.data() + pos);
      ASSERT_TRUE(rc == RC_SUCCESS || rc == RC_BUSY) << rc;
      pos += n;
      while (RTSPPackage* m = parse.getPacket()) {
        msgs.push_back(m->getMethod() + " " + m->getUrl(true) + " " + m->getBody());
        delete m;
      }
      while (RTSPTcpData* f = parse.getData()) {
        frames_seen.push_back(std::to_string(f->getChannelId()) + f->getData());
        delete f;
      }
    }
    if (round == 0) {
      messages = msgs;
      reference = frames_seen;
      continue;
    }
    EXPECT_TRUE(msgs == messages) << "round " << round;
    ASSERT_EQ(frames_seen.size(), reference.size()) << "round " << round;
    for (size_t i = 0; i < reference.size(); ++i)
      ASSERT_TRUE(frames_seen[i] == reference[i]) << round << "/" << i;
  }
  ASSERT_EQ(messages.size(), server.methods.size());

  // The RTP of the frames (RTCP channels dropped) into the converter, as the hub's TCP pass does.
  RTP2Rtmp conv;
  auto tracks = configure(server.sdp, conv);
  std::vector<std::string> rtp;
  for (const auto& u : reference)
    if ((u[0] - '0') % 2 == 0) rtp.push_back(u.substr(1));
  FlvWriter flv;
  for (const auto& pkt : rtp)
    conv.to_rtmp(pkt.data(), static_cast<int>(pkt.size()), flv.audio_sink(), flv.video_sink());
  const Expected e = expected_from(rtp, tracks.first, tracks.second);
  EXPECT_EQ(e.video_frames, frames);
  EXPECT_GT(e.audio_units, 20);
  TempDir dir;
  const std::string path = dir.file("tcp.flv");
  ASSERT_TRUE(flv.write(path));
  auto probed = probe_frames(path);
  EXPECT_EQ(probed["h264"], e.video_frames);
  EXPECT_EQ(probed["aac"], e.audio_units);
  check_times(path);

  write_seed("rtsp_message", "ffmpeg_publish_head", server.raw.substr(0, 4000));
  const size_t first_frame = server.raw.find('$');
  if (first_frame != std::string::npos)
    write_seed("rtsp_message", "ffmpeg_frames", server.raw.substr(first_frame, 3000));
  write_seed("sdp", "ffmpeg_announce.sdp", server.sdp);
}

}  // namespace
