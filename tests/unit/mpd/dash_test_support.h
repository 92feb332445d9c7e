#pragma once
// Helpers of the MPD writer tests: a segment recorder standing in for the packager's callback,
// synthetic frames on a fixed grid, and xmllint.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "mpd/dash_mpd.h"
#include "unit/containers/fmp4_test_support.h"

namespace dashtest {

using fmp4test::hexbytes;

inline const std::string kAvcc = hexbytes("01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 02 68 ee");
inline const std::string kAsc = hexbytes("12 10");

struct Segment {
  int set;
  std::string name;
  int64_t pts, dts, duration;
  std::string bytes;
};

struct Recorder {
  std::vector<Segment> segments;
  int fail_with = 0;           // returned for every segment while set
  std::function<void()> hook;  // runs inside the callback (e.g. to render a manifest there)

  static int callback(void* param, int set, const void* data, size_t bytes, int64_t pts,
                      int64_t dts, int64_t duration, const char* name) {
    Recorder* r = static_cast<Recorder*>(param);
    if (r->hook) r->hook();
    if (r->fail_with) return r->fail_with;
    r->segments.push_back(
        {set, name, pts, dts, duration, std::string(static_cast<const char*>(data), bytes)});
    return 0;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.name);
    return out;
  }
  // "name:duration" of every media segment of a set, in delivery order.
  std::string timeline(int set) const {
    std::string out;
    for (const auto& s : segments)
      if (s.set == set && s.name.find("init") == std::string::npos)
        out += (out.empty() ? "" : " ") + s.name + ":" + std::to_string(s.duration);
    return out;
  }
};

// The start times of the S elements of the set whose media template ends with `suffix`.
inline std::vector<int64_t> listed_starts(const std::string& mpd, const std::string& suffix) {
  std::vector<int64_t> out;
  const size_t at = mpd.find("$Time$" + suffix);
  if (at == std::string::npos) return out;
  const std::string block = mpd.substr(at, mpd.find("</SegmentTimeline>", at) - at);
  std::regex s_re("<S t=\"(-?[0-9]+)\" d=\"[0-9]+\"/>");
  for (std::sregex_iterator it(block.begin(), block.end(), s_re), last; it != last; ++it)
    out.push_back(std::stoll((*it)[1]));
  return out;
}

// The wall clock of the tests' handles: fixed, so that media fed faster than real time never
// looks like a publisher that paused.
constexpr int64_t kFixedWallMs = 1700000000000;
inline int64_t fixed_clock() { return kFixedWallMs; }

// A handle with a video set ("v/", 320x240) and/or an audio set ("a/", 44.1 kHz stereo).
struct Handle {
  Recorder rec;
  dash_mpd_t* mpd;
  int video = -1, audio = -1;
  Handle(int kind, bool with_video, bool with_audio, const char* video_prefix = "v/",
         const char* audio_prefix = "a/")
      : mpd(dash_mpd_create(kind, Recorder::callback, &rec)) {
    if (mpd) mpd->clock_ms = fixed_clock;
    if (with_video)
      video = dash_mpd_add_video_adaptation_set(mpd, video_prefix, MOV_OBJECT_H264, 320, 240,
                                                kAvcc.data(), kAvcc.size());
    if (with_audio)
      audio = dash_mpd_add_audio_adaptation_set(mpd, audio_prefix, MOV_OBJECT_AAC, 2, 16, 44100,
                                                kAsc.data(), kAsc.size());
  }
  ~Handle() { dash_mpd_destroy(mpd); }
  int v(int64_t dts, bool key, size_t bytes = 250, int64_t cts = 0) {
    std::string data(bytes, key ? 'K' : 'P');
    return dash_mpd_input(mpd, video, data.data(), data.size(), dts + cts, dts, key ? 1 : 0);
  }
  int a(int64_t dts, size_t bytes = 100) {
    std::string data(bytes, 'A');
    return dash_mpd_input(mpd, audio, data.data(), data.size(), dts, dts, 0);
  }
  int flush() { return dash_mpd_input(mpd, video >= 0 ? video : audio, nullptr, 0, 0, 0, 0); }
  std::string render(const char* name = nullptr, time_t now = 1700000100) {
    std::string out;
    dash_mpd_render(mpd, name, now, out);
    return out;
  }
};

// True when xmllint finds the text well-formed.
inline bool xml_well_formed(const std::string& text, std::string* errors = nullptr) {
  fmp4test::TempDir dir;
  std::string file = dir.file("m.mpd");
  if (!fmp4test::write_file(file, text)) return false;
  int status = -1;
  std::string out = fmp4test::run("xmllint --noout '" + file + "' 2>&1", &status);
  if (errors) *errors = out;
  return status == 0;
}

// The first dts of a media segment, read from its tfdt.
inline int64_t tfdt(const std::string& segment) {
  std::string box = fmp4test::find_box(segment, "moof/traf/tfdt");
  if (box.size() != 20) return -1;
  int64_t v = 0;
  for (size_t i = 12; i < 20; ++i) v = (v << 8) | uint8_t(box[i]);
  return v;
}

}  // namespace dashtest
