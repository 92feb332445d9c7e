#pragma once
// Access units of a real clip for the TS tests: ffmpeg encodes a short clip (B-frames, AAC), the
// helper takes it apart (Annex-B with delimiters, ADTS) with the container's timestamps, in decode
// order. Also the temporary directory and command helpers those tests share.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace clip_test {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/mv_ts_clip_XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

inline std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

inline std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline bool has_encoder(const std::string& name) {
  return run("ffmpeg -hide_banner -encoders").find(" " + name + " ") != std::string::npos;
}

// Access units of an Annex-B stream whose every unit begins with a delimiter NAL.
inline std::vector<std::string> split_at_delimiters(const std::string& s, bool hevc) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < s.size(); ++i) {
    if (s[i] != 0 || s[i + 1] != 0) continue;
    size_t nal = 0;
    if (s[i + 2] == 1)
      nal = i + 3;
    else if (s[i + 2] == 0 && s[i + 3] == 1)
      nal = i + 4;
    else
      continue;
    const int type = hevc ? (uint8_t(s[nal]) >> 1) & 0x3F : uint8_t(s[nal]) & 0x1F;
    if (type == (hevc ? 35 : 9)) starts.push_back(i);
    i = nal;
  }
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k)
    units.push_back(
        s.substr(starts[k], (k + 1 < starts.size() ? starts[k + 1] : s.size()) - starts[k]));
  return units;
}

// ADTS frames and the sample rate of the first header.
inline std::vector<std::string> split_adts(const std::string& s, int& rate) {
  static const int kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                               22050, 16000, 12000, 11025, 8000,  7350};
  std::vector<std::string> frames;
  size_t i = 0;
  rate = 0;
  while (i + 7 <= s.size() && uint8_t(s[i]) == 0xFF && (uint8_t(s[i + 1]) & 0xF0) == 0xF0) {
    const size_t len =
        ((uint8_t(s[i + 3]) & 3) << 11) | (uint8_t(s[i + 4]) << 3) | (uint8_t(s[i + 5]) >> 5);
    if (len < 7 || i + len > s.size()) break;
    if (!rate) rate = kRates[std::min((uint8_t(s[i + 2]) >> 2) & 15, 12)];
    frames.push_back(s.substr(i, len));
    i += len;
  }
  return frames;
}

struct Unit {
  int64_t dts, pts;
  bool video, key;
  std::string data;
};

// Encodes a 3 s clip in `d` and returns its units (timestamps in 90 kHz ticks from 90000 on),
// video and audio interleaved by dts. Empty on failure (a test assertion says why).
inline void make_clip_units(const std::string& d, bool hevc, std::vector<Unit>& units,
                            size_t& video_count, size_t& audio_count) {
  const std::string codec = hevc ? "hevc" : "h264";
  const std::string enc = hevc ? "-c:v libx265 -x265-params log-level=error:bframes=2:keyint=25"
                               : "-c:v libx264 -bf 2 -g 25";
  const std::string bsf = hevc ? "hevc_mp4toannexb,hevc_metadata=aud=insert"
                               : "h264_mp4toannexb,h264_metadata=aud=insert";
  ASSERT_EQ(
      std::system(("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "
                   "testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 "
                   "-t 3 -pix_fmt yuv420p " +
                   enc + " -c:a aac -shortest '" + d +
                   "/clip.mp4' && "
                   "ffmpeg -nostdin -loglevel error -y -i '" +
                   d + "/clip.mp4' -map 0:v -c copy -bsf:v " + bsf + " -f " + codec + " '" + d +
                   "/v.es' -map 0:a -c copy -f adts '" + d + "/a.aac'")
                      .c_str()),
      0);

  // Video timestamps in decode order, as the container has them.
  std::istringstream rows(
      run("ffprobe -v error -select_streams v -show_entries packet=pts_time,dts_time,flags "
          "-of csv=p=0 '" +
          d + "/clip.mp4'"));
  std::vector<std::string> video = split_at_delimiters(slurp(d + "/v.es"), hevc);
  std::string row;
  size_t vi = 0;
  const int64_t offset = 90000;  // keep every timestamp positive
  while (std::getline(rows, row)) {
    double pts = 0, dts = 0;
    char flags[16] = {0};
    if (std::sscanf(row.c_str(), "%lf,%lf,%15s", &pts, &dts, flags) != 3) continue;
    ASSERT_LT(vi, video.size());
    units.push_back({int64_t(dts * 90000 + 0.5) + offset, int64_t(pts * 90000 + 0.5) + offset, true,
                     flags[0] == 'K', video[vi++]});
  }
  ASSERT_EQ(vi, video.size());
  ASSERT_GT(vi, 50u);
  int rate = 0;
  std::vector<std::string> audio = split_adts(slurp(d + "/a.aac"), rate);
  ASSERT_GT(audio.size(), 100u);
  for (size_t i = 0; i < audio.size(); ++i) {
    const int64_t t = int64_t(i) * 1024 * 90000 / rate + offset;
    units.push_back({t, t, false, false, audio[i]});
  }
  std::stable_sort(units.begin(), units.end(),
                   [](const Unit& a, const Unit& b) { return a.dts < b.dts; });

  video_count = video.size();
  audio_count = audio.size();
}

}  // namespace clip_test
