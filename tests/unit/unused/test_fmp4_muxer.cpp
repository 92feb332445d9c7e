// The fMP4 muxer: a file written from an ffmpeg-encoded clip is read back by ffprobe with every
// frame at its own time, the file layout and index are right, and the failure paths say so.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "unused/fmp4_muxer.h"
#include "unit/http/bmff_test_support.h"

using bmff_test::be32;
using bmff_test::be64;
using bmff_test::find_box;
using bmff_test::FlvTag;
using bmff_test::TempPath;

namespace {

// SPS and PPS of an AVCDecoderConfigurationRecord (first of each).
void split_record(const std::string& rec, std::string& sps, std::string& pps) {
  if (rec.size() < 8) return;
  size_t at = 6;
  const size_t sps_len = (uint8_t(rec[at]) << 8) | uint8_t(rec[at + 1]);
  sps = rec.substr(at + 2, sps_len);
  at += 2 + sps_len + 1;
  const size_t pps_len = (uint8_t(rec[at]) << 8) | uint8_t(rec[at + 1]);
  pps = rec.substr(at + 2, pps_len);
}

fmp4_info clip_info(const std::vector<FlvTag>& tags) {
  fmp4_info info;
  info.framerate = 25;
  info.width = 320;
  info.height = 240;
  info.channels = 2;
  info.bits_per_sample = 16;
  info.sample_rate = 44100;
  for (const FlvTag& t : tags) {
    if (!t.header()) continue;
    if (t.type == 9 && info.avcc.empty()) {
      info.avcc = t.body.substr(5);
      split_record(info.avcc, info.sps, info.pps);
    }
    if (t.type == 8 && info.aac_config.empty()) info.aac_config = t.body.substr(2);
  }
  return info;
}

const uint8_t* bytes_of(const std::string& s, size_t from) {
  return reinterpret_cast<const uint8_t*>(s.data() + from);
}

std::map<std::string, std::string> key_values(const std::string& text) {
  std::map<std::string, std::string> kv;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Lines of "a,b" pairs.
std::vector<std::pair<int64_t, int64_t>> pairs(const std::string& text) {
  std::vector<std::pair<int64_t, int64_t>> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out.emplace_back(std::stoll(line.substr(0, comma)), std::stoll(line.substr(comma + 1)));
  }
  return out;
}

TEST(FMp4Muxer, ClipIsReadBackByFfprobeWithEveryFrameAtItsTime) {
  const std::vector<FlvTag> tags = bmff_test::clip_tags();
  if (tags.empty()) GTEST_SKIP() << "ffmpeg with libx264 and aac is needed";
  const fmp4_info info = clip_info(tags);
  ASSERT_FALSE(info.avcc.empty());
  ASSERT_FALSE(info.aac_config.empty());

  TempPath file(".mp4");
  FMp4Muxer mux;
  ASSERT_EQ(0, mux.open(file.path()));
  ASSERT_EQ(0, mux.build_ftyp_moov(info));
  EXPECT_TRUE(mux.is_init());

  // Expected times in the file's timescales, measured from the first sample.
  std::vector<std::pair<int64_t, int64_t>> video_times;  // (pts, dts) in 1/90000 s
  size_t audio_frames = 0;
  int64_t base = -1;
  int fragments = 0;
  bool pending = false;
  for (const FlvTag& t : tags) {
    if (t.body.size() < 2 || t.body[1] != 1) continue;  // configs and end-of-sequence
    if (base < 0) base = t.timestamp;
    if (t.type == 9) {
      if (t.key() && pending) {
        ASSERT_EQ(0, mux.build_moof_mdat());
        ++fragments;
      }
      ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, static_cast<uint32_t>(t.cts()), t.timestamp,
                                    bytes_of(t.body, 5), static_cast<uint32_t>(t.body.size() - 5)));
      const int64_t dts = (int64_t(t.timestamp) - base) * 90;
      video_times.emplace_back(dts + int64_t(t.cts()) * 90, dts);
    } else {
      ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_AUDIO, 0, t.timestamp, bytes_of(t.body, 2),
                                    static_cast<uint32_t>(t.body.size() - 2)));
      ++audio_frames;
    }
    pending = true;
  }
  ASSERT_EQ(0, mux.close());  // writes the last fragment and the index
  ++fragments;
  EXPECT_FALSE(mux.is_init());
  ASSERT_EQ(50u, video_times.size());
  // The clip has B-frames, so presentation and decode order differ somewhere.
  bool reordered = false;
  for (const auto& t : video_times) reordered = reordered || t.first != t.second;
  EXPECT_TRUE(reordered);
  ASSERT_GT(audio_frames, 80u);

  std::string out;
  auto probe = [&](const char* stream) {
    EXPECT_EQ(
        0, bmff_test::run(std::string("ffprobe -v error -count_frames -select_streams ") + stream +
                              " -show_entries stream=codec_name,width,height,"
                              "sample_rate,channels,nb_read_frames -of default=nw=1 '" +
                              file.path() + "' 2>&1",
                          out))
        << out;
    EXPECT_EQ(std::string::npos, out.find("rror")) << out;
    return key_values(out);
  };
  auto v = probe("v");
  auto a = probe("a");
  EXPECT_EQ("h264", v["codec_name"]);
  EXPECT_EQ("320", v["width"]);
  EXPECT_EQ("240", v["height"]);
  EXPECT_EQ("50", v["nb_read_frames"]);
  EXPECT_EQ("aac", a["codec_name"]);
  EXPECT_EQ("44100", a["sample_rate"]);
  EXPECT_EQ("2", a["channels"]);
  EXPECT_EQ(std::to_string(audio_frames), a["nb_read_frames"]);

  // Decoding the whole file raises no error.
  ASSERT_EQ(
      0, bmff_test::run("ffmpeg -nostdin -v error -i '" + file.path() + "' -f null - 2>&1", out));
  EXPECT_EQ("", out);

  // Video packets carry the clip's decode and presentation times (B-frames reordered).
  ASSERT_EQ(0, bmff_test::run("ffprobe -v error -select_streams v -show_entries packet=pts,dts "
                              "-of csv=p=0 '" +
                                  file.path() + "'",
                              out));
  EXPECT_EQ(video_times, pairs(out));
  // Audio packets follow each other at 1024 samples from the first audio frame's own time.
  ASSERT_EQ(0, bmff_test::run("ffprobe -v error -select_streams a -show_entries packet=pts,dts "
                              "-of csv=p=0 '" +
                                  file.path() + "'",
                              out));
  const auto audio = pairs(out);
  ASSERT_EQ(audio_frames, audio.size());
  for (size_t i = 1; i < audio.size(); ++i) EXPECT_EQ(1024, audio[i].second - audio[i - 1].second);

  // Layout: ftyp, moov, moof/mdat per fragment, mfra; the index finds every fragment.
  const std::string bytes = bmff_test::read_file(file.path());
  const auto top = bmff_test::boxes(bytes);
  ASSERT_GE(top.size(), 5u);
  EXPECT_EQ("ftyp", top[0].type);
  EXPECT_EQ("moov", top[1].type);
  EXPECT_EQ("mfra", top.back().type);
  EXPECT_EQ(top.back().size, be32(bytes, bytes.size() - 4));
  std::vector<size_t> moofs;
  for (size_t i = 2; i + 1 < top.size(); i += 2) {
    EXPECT_EQ("moof", top[i].type);
    EXPECT_EQ("mdat", top[i + 1].type);
    moofs.push_back(top[i].offset);
    EXPECT_EQ(moofs.size(), be32(bytes, top[i].offset + 20));  // mfhd sequence number
  }
  EXPECT_EQ(size_t(fragments), moofs.size());
  const size_t tfra = find_box(bytes, {"mfra", "tfra"}, top.back().offset);
  ASSERT_NE(std::string::npos, tfra);
  EXPECT_EQ(1u, be32(bytes, tfra + 12));  // video first
  ASSERT_EQ(moofs.size(), be32(bytes, tfra + 20));
  for (size_t i = 0; i < moofs.size(); ++i) {
    EXPECT_EQ(moofs[i], be64(bytes, tfra + 24 + i * 19 + 8));
    // The index time of each fragment is the presentation time of its key frame.
    EXPECT_EQ(uint64_t(video_times[i * 25].first), be64(bytes, tfra + 24 + i * 19));
  }
}

// A muxer over a temporary file with the parts of an fmp4_info the layout tests need.
struct Written {
  std::string bytes;
  size_t moov = std::string::npos;
};

fmp4_info small_info(bool video, bool audio, uint32_t rate = 44100, uint32_t fps = 25) {
  fmp4_info info;
  info.framerate = fps;
  info.width = 64;
  info.height = 48;
  if (video) info.avcc = codec_test::bytes({1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0xE0});
  info.channels = 1;
  info.bits_per_sample = 16;
  info.sample_rate = rate;
  if (audio) info.aac_config = codec_test::bytes({0x12, 0x08});
  return info;
}

TEST(FMp4Muxer, TracksFollowTheInfoRecord) {
  struct Case {
    bool video, audio;
    std::vector<uint32_t> track_ids;
    uint32_t next_track;
    uint16_t audio_group;
  } cases[] = {
      {true, false, {1}, 2, 0},
      {false, true, {2}, 3, 0},
      {true, true, {1, 2}, 3, 1},
  };
  for (const Case& c : cases) {
    TempPath file(".mp4");
    {
      FMp4Muxer mux;
      ASSERT_EQ(0, mux.open(file.path()));
      ASSERT_EQ(0, mux.build_ftyp_moov(small_info(c.video, c.audio)));
      ASSERT_EQ(0, mux.close());
    }
    const std::string bytes = bmff_test::read_file(file.path());
    const size_t moov = find_box(bytes, {"moov"});
    ASSERT_NE(std::string::npos, moov);
    const size_t mvhd = find_box(bytes, {"moov", "mvhd"});
    // The next track ID counts one per track from 1, whatever IDs the tracks have.
    EXPECT_EQ(1u + c.track_ids.size(), be32(bytes, mvhd + 104)) << c.video << c.audio;
    std::vector<uint32_t> ids;
    for (const auto& b : bmff_test::boxes(bytes, moov + 8, moov + be32(bytes, moov)))
      if (b.type == "trak") {
        ids.push_back(be32(bytes, b.offset + 8 + 20));  // tkhd track ID
        if (ids.back() == 2) {
          EXPECT_EQ(c.audio_group, be32(bytes, b.offset + 8 + 40) & 0xFFFF);
        }
      }
    EXPECT_EQ(c.track_ids, ids);
    const size_t mfra = find_box(bytes, {"mfra"});
    ASSERT_NE(std::string::npos, mfra);
    EXPECT_EQ(8u + 24 * c.track_ids.size() + 16, be32(bytes, mfra));
    (void)c.next_track;
  }
}

TEST(FMp4Muxer, Mp4aSampleRateFieldHoldsEveryRateThatFits) {
  struct Case {
    uint32_t rate;
    uint32_t field;
  } cases[] = {{48000, 48000u << 16}, {64000, 64000u << 16}, {8000, 8000u << 16}, {96000, 0}};
  for (const Case& c : cases) {
    TempPath file(".mp4");
    FMp4Muxer mux;
    ASSERT_EQ(0, mux.open(file.path()));
    ASSERT_EQ(0, mux.build_ftyp_moov(small_info(false, true, c.rate)));
    ASSERT_EQ(0, mux.close());
    const std::string bytes = bmff_test::read_file(file.path());
    const size_t mp4a = find_box(bytes, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "mp4a"});
    ASSERT_NE(std::string::npos, mp4a);
    EXPECT_EQ(c.field, be32(bytes, mp4a + 32)) << c.rate;
    const size_t mdhd = find_box(bytes, {"moov", "trak", "mdia", "mdhd"});
    EXPECT_EQ(c.rate, be32(bytes, mdhd + 20)) << c.rate;  // the real rate: never cut to 16 bits
  }
}

// The trun of the given track in the moof at `moof`.
struct RunFields {
  uint32_t flags = 0, count = 0;
  int32_t data_offset = 0;
  std::vector<std::vector<uint32_t>> samples;
  uint64_t tfdt = 0;
  uint32_t default_duration = 0;
};

RunFields read_run(const std::string& bytes, size_t moof, uint32_t track) {
  RunFields r;
  const size_t end = moof + be32(bytes, moof);
  for (const auto& traf : bmff_test::boxes(bytes, moof + 8, end)) {
    if (traf.type != "traf") continue;
    const size_t tfhd = find_box(bytes, {"tfhd"}, traf.offset + 8, traf.offset + traf.size);
    if (be32(bytes, tfhd + 12) != track) continue;
    r.default_duration = be32(bytes, tfhd + 24);
    const size_t tfdt = find_box(bytes, {"tfdt"}, traf.offset + 8, traf.offset + traf.size);
    r.tfdt = be64(bytes, tfdt + 12);
    const size_t trun = find_box(bytes, {"trun"}, traf.offset + 8, traf.offset + traf.size);
    r.flags = be32(bytes, trun + 8) & 0xFFFFFF;
    r.count = be32(bytes, trun + 12);
    size_t at = trun + 16;
    if (r.flags & 1) r.data_offset = static_cast<int32_t>(be32(bytes, at)), at += 4;
    if (r.flags & 4) at += 4;
    int fields = 0;
    for (uint32_t f : {0x100u, 0x200u, 0x400u, 0x800u}) fields += (r.flags & f) ? 1 : 0;
    for (uint32_t i = 0; i < r.count; ++i) {
      std::vector<uint32_t> s;
      for (int k = 0; k < fields; ++k, at += 4) s.push_back(be32(bytes, at));
      r.samples.push_back(s);
    }
  }
  return r;
}

TEST(FMp4Muxer, VideoDurationsAreTheFrameIntervals) {
  struct Case {
    const char* name;
    uint32_t fps;
    std::vector<uint32_t> times;
    std::vector<uint32_t> durations;  // in 1/90000 s
    uint64_t tfdt;
  } cases[] = {
      // Measured between frames, not from 0: a stream that starts at 1000 ms plays at 25 fps.
      {"start at 1000 ms", 25, {1000, 1040}, {3600, 3600}, 0},
      // A late frame lasts longer; the ones after it are back to the normal interval.
      {"one gap", 25, {0, 40, 200, 240, 280}, {3600, 14400, 3600, 3600, 3600}, 0},
      // No rate announced: a real interval is used as soon as one is known.
      {"unknown rate", 0, {0, 33, 66}, {2970, 2970, 2970}, 0},
      // A decode time that steps back gives the frame before it no duration, never 2^32 - x.
      {"step back", 25, {100, 140, 120}, {3600, 0, 3600}, 0},
      // Timestamps wrapping past 2^32 ms keep counting up.
      {"wrap", 25, {0xFFFFFFF0u, 0x10u}, {2880, 2880}, 0},
  };
  for (const Case& c : cases) {
    TempPath file(".mp4");
    FMp4Muxer mux;
    ASSERT_EQ(0, mux.open(file.path()));
    ASSERT_EQ(0, mux.build_ftyp_moov(small_info(true, false, 44100, c.fps)));
    const uint8_t frame[4] = {0, 0, 0, 0};
    for (uint32_t t : c.times) ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, 0, t, frame, 4));
    ASSERT_EQ(0, mux.close());
    const std::string bytes = bmff_test::read_file(file.path());
    const size_t moof = find_box(bytes, {"moof"});
    ASSERT_NE(std::string::npos, moof) << c.name;
    const RunFields r = read_run(bytes, moof, 1);
    ASSERT_EQ(c.times.size(), r.count) << c.name;
    std::vector<uint32_t> durations;
    for (const auto& s : r.samples) durations.push_back(s[0]);
    EXPECT_EQ(c.durations, durations) << c.name;
    EXPECT_EQ(c.tfdt, r.tfdt) << c.name;
  }
}

TEST(FMp4Muxer, FragmentsFollowEachOtherWithTheirOwnTimes) {
  TempPath file(".mp4");
  FMp4Muxer mux;
  ASSERT_EQ(0, mux.open(file.path()));
  ASSERT_EQ(0, mux.build_ftyp_moov(small_info(true, true)));
  const std::string v1(100, 'v'), v2(50, 'w'), a1(30, 'a');
  // The audio starts 20 ms after the video.
  ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, 80, 5000, bytes_of(v1, 0), 100));
  ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_AUDIO, 0, 5020, bytes_of(a1, 0), 30));
  ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, 0, 5040, bytes_of(v2, 0), 50));
  ASSERT_EQ(0, mux.build_moof_mdat());
  // Nothing pending: nothing written, the sequence number is not used up.
  ASSERT_EQ(0, mux.build_moof_mdat());
  ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, 0, 5080, bytes_of(v1, 0), 100));
  ASSERT_EQ(0, mux.build_moof_mdat());
  ASSERT_EQ(0, mux.close());

  const std::string bytes = bmff_test::read_file(file.path());
  const auto top = bmff_test::boxes(bytes);
  ASSERT_EQ(7u, top.size());  // ftyp moov moof mdat moof mdat mfra
  const size_t moof1 = top[2].offset, moof2 = top[4].offset;
  EXPECT_EQ(1u, be32(bytes, moof1 + 20));
  EXPECT_EQ(2u, be32(bytes, moof2 + 20));
  // The second fragment starts at the byte after the first one's last payload.
  EXPECT_EQ(top[3].offset + top[3].size, moof2);
  EXPECT_EQ(8u + 180u, top[3].size);

  const RunFields video1 = read_run(bytes, moof1, 1);
  EXPECT_EQ(0xB05u, video1.flags);
  ASSERT_EQ(2u, video1.count);
  EXPECT_EQ(0u, video1.tfdt);
  // duration, size, composition offset
  EXPECT_EQ((std::vector<uint32_t>{3600, 100, 80 * 90}), video1.samples[0]);
  EXPECT_EQ((std::vector<uint32_t>{3600, 50, 0}), video1.samples[1]);
  EXPECT_EQ(std::string(100, 'v'), bytes.substr(moof1 + video1.data_offset, 100));
  const RunFields audio1 = read_run(bytes, moof1, 2);
  ASSERT_EQ(1u, audio1.count);
  EXPECT_EQ(20u * 44100 / 1000, audio1.tfdt);
  EXPECT_EQ((std::vector<uint32_t>{1024, 30}), audio1.samples[0]);
  EXPECT_EQ(std::string(30, 'a'), bytes.substr(moof1 + audio1.data_offset, 30));

  const RunFields video2 = read_run(bytes, moof2, 1);
  EXPECT_EQ(80u * 90, video2.tfdt);
  const RunFields audio2 = read_run(bytes, moof2, 2);
  EXPECT_EQ(0u, audio2.count);
  EXPECT_EQ(20u * 44100 / 1000 + 1024, audio2.tfdt);

  // Index: video has an entry per fragment; audio only for the fragment it has samples in.
  const size_t mfra = top[6].offset;
  const size_t tfra_v = find_box(bytes, {"tfra"}, mfra + 8, mfra + top[6].size);
  ASSERT_EQ(1u, be32(bytes, tfra_v + 12));
  ASSERT_EQ(2u, be32(bytes, tfra_v + 20));
  EXPECT_EQ(80u * 90, be64(bytes, tfra_v + 24));  // presentation time of the key frame
  EXPECT_EQ(moof1, be64(bytes, tfra_v + 32));
  EXPECT_EQ(moof2, be64(bytes, tfra_v + 24 + 19 + 8));
  const size_t tfra_a = tfra_v + be32(bytes, tfra_v);
  ASSERT_EQ(2u, be32(bytes, tfra_a + 12));
  ASSERT_EQ(1u, be32(bytes, tfra_a + 20));
  EXPECT_EQ(moof1, be64(bytes, tfra_a + 32));
}

TEST(FMp4Muxer, FailuresAreReported) {
  FMp4Muxer mux;
  const uint8_t frame[2] = {1, 2};
  EXPECT_EQ(-1, mux.open("/nonexistent-dir/x.mp4"));
  EXPECT_EQ(-1, mux.build_ftyp_moov(small_info(true, true)));
  EXPECT_EQ(-1, mux.build_sample(FMP4_TYPE_VIDEO, 0, 0, frame, 2));  // before the init segment
  EXPECT_EQ(-1, mux.build_moof_mdat());
  EXPECT_EQ(-1, mux.build_mfra());
  EXPECT_EQ(0, mux.close());  // nothing open

  TempPath file(".mp4");
  ASSERT_EQ(0, mux.open(file.path()));
  EXPECT_EQ(-1, mux.open(file.path()));                            // already open
  EXPECT_EQ(-1, mux.build_ftyp_moov(small_info(false, false)));    // no track at all
  EXPECT_EQ(-1, mux.build_ftyp_moov(small_info(false, true, 0)));  // audio without a rate
  ASSERT_EQ(0, mux.build_ftyp_moov(small_info(true, false)));
  EXPECT_EQ(-1,
            mux.build_ftyp_moov(small_info(true, false)));  // a second moov would break the file
  EXPECT_EQ(-1, mux.build_sample(FMP4_TYPE_AUDIO, 0, 0, frame, 2));  // no audio track
  EXPECT_EQ(-1, mux.build_sample(7, 0, 0, frame, 2));
  EXPECT_EQ(-1, mux.build_sample(FMP4_TYPE_VIDEO, 0, 0, nullptr, 2));
  EXPECT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, 0, 0, frame, 2));
  EXPECT_EQ(0, mux.close());

  // A full device: the write failure reaches the caller.
  if (access("/dev/full", W_OK) == 0) {
    FMp4Muxer full;
    ASSERT_EQ(0, full.open("/dev/full"));
    std::string big(1 << 16, 'x');
    fmp4_info info = small_info(true, false);
    info.avcc = big;  // more than stdio buffers
    EXPECT_EQ(-1, full.build_ftyp_moov(info));
    EXPECT_EQ(0, full.close());
  }
}

TEST(FMp4Muxer, DestructorClosesTheFileWithItsIndex) {
  TempPath file(".mp4");
  {
    FMp4Muxer mux;
    ASSERT_EQ(0, mux.open(file.path()));
    ASSERT_EQ(0, mux.build_ftyp_moov(small_info(true, false)));
    const uint8_t frame[3] = {1, 2, 3};
    ASSERT_EQ(0, mux.build_sample(FMP4_TYPE_VIDEO, 0, 0, frame, 3));
  }
  const std::string bytes = bmff_test::read_file(file.path());
  const auto top = bmff_test::boxes(bytes);
  ASSERT_EQ(5u, top.size());
  EXPECT_EQ("mdat", top[3].type);
  EXPECT_EQ("mfra", top[4].type);
}

}  // namespace
