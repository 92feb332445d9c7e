#pragma once
// Helpers of the fMP4 and DASH tests: a memory sink for the writer's I/O, a box walker written from
// the box syntax (independent of the writer), hex text for byte tables, temporary directories,
// shell runs, and a short H.264 + AAC clip that ffmpeg encodes at run time into FLV and that a
// tiny FLV reader turns into the tag bodies a publisher would send.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "containers/fmp4_writer.h"
#include "unit/media/codec_test_support.h"
#include "unit/temp_dir_test_util.h"

namespace fmp4test {

// ---- bytes as text ---------------------------------------------------------------------------

// "00 00 00 1c 'ftyp' 69 73" -> bytes: hex pairs, and four-character codes in single quotes.
inline std::string hexbytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == ' ' || c == '\n') {
      ++i;
    } else if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      out += text.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

inline std::string hex(const std::string& s) { return codec_test::hex(s, "0123456789abcdef"); }

// ---- the writer's I/O into a string ----------------------------------------------------------

struct Sink {
  std::string bytes;
  int fail_with = 0;  // when set, every write returns it
};

inline int sink_read(void*, void*, uint64_t) { return -1; }
inline int sink_write(void* p, const void* data, uint64_t n) {
  Sink* s = static_cast<Sink*>(p);
  if (s->fail_with) return s->fail_with;
  s->bytes.append(static_cast<const char*>(data), n);
  return 0;
}
inline int sink_seek(void*, int64_t) { return -1; }
inline int64_t sink_tell(void* p) {
  return static_cast<int64_t>(static_cast<Sink*>(p)->bytes.size());
}
inline const fmp4_buffer_t kSinkIo = {sink_read, sink_write, sink_seek, sink_tell};

// ---- box walking -----------------------------------------------------------------------------

struct Box {
  std::string type;
  size_t offset = 0;  // of the size field
  size_t size = 0;    // whole box
};

// The boxes laid end to end in [from, to); stops at a size that does not fit.
inline std::vector<Box> boxes(const std::string& b, size_t from = 0,
                              size_t to = std::string::npos) {
  if (to > b.size()) to = b.size();
  std::vector<Box> out;
  while (from + 8 <= to) {
    size_t size = (uint32_t(uint8_t(b[from])) << 24) | (uint32_t(uint8_t(b[from + 1])) << 16) |
                  (uint32_t(uint8_t(b[from + 2])) << 8) | uint8_t(b[from + 3]);
    if (size < 8 || from + size > to) break;
    out.push_back({b.substr(from + 4, 4), from, size});
    from += size;
  }
  return out;
}

// Bytes of header before the children of a container box (sample entries and full boxes).
inline size_t child_offset(const std::string& type) {
  if (type == "stsd" || type == "dref") return 16;
  if (type == "avc1" || type == "hvc1") return 8 + 78;
  if (type == "mp4a") return 8 + 28;
  return 8;
}

// The bytes of the first box found along a '/'-separated path of types ("moov/trak/tkhd").
inline std::string find_box(const std::string& b, const std::string& path) {
  size_t from = 0, to = b.size(), p = 0;
  std::string found;
  while (p <= path.size()) {
    size_t slash = path.find('/', p);
    std::string type = path.substr(p, slash == std::string::npos ? std::string::npos : slash - p);
    bool hit = false;
    for (const Box& x : boxes(b, from, to)) {
      if (x.type == type) {
        found = b.substr(x.offset, x.size);
        from = x.offset + child_offset(type);
        to = x.offset + x.size;
        hit = true;
        break;
      }
    }
    if (!hit) return {};
    if (slash == std::string::npos) break;
    p = slash + 1;
  }
  return found;
}

// Types of the children of the box at `path` ("" = top level), in order, joined by blanks.
inline std::string children(const std::string& b, const std::string& path) {
  std::string box = path.empty() ? b : find_box(b, path);
  size_t from = 0;
  if (!path.empty()) {
    size_t slash = path.rfind('/');
    from = child_offset(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  std::string out;
  for (const Box& x : boxes(box, from)) out += (out.empty() ? "" : " ") + x.type;
  return out;
}

// ---- files and processes ---------------------------------------------------------------------

using unit_test::TempDir;

inline bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(f);
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Standard output of a shell command; `status` gets its exit status.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

// What ffprobe finds in the concatenation of the given files: "codec,frames" of the first stream.
inline std::string probe_frames(const std::vector<std::string>& files) {
  std::string cmd = "cat";
  for (const auto& f : files) cmd += " '" + f + "'";
  cmd +=
      " | ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames -of "
      "csv=p=0 -";
  std::string out = run(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// ---- a real clip as FLV tags -----------------------------------------------------------------

struct FlvTag {
  int type = 0;  // 8 audio, 9 video
  int64_t timestamp = 0;
  std::string body;
};

// Tags of an FLV file (header, then tag + previous-tag-size pairs).
inline std::vector<FlvTag> read_flv(const std::string& f) {
  std::vector<FlvTag> tags;
  if (f.size() < 13 || f.compare(0, 3, "FLV") != 0) return tags;
  size_t pos = (uint32_t(uint8_t(f[5])) << 24 | uint32_t(uint8_t(f[6])) << 16 |
                uint32_t(uint8_t(f[7])) << 8 | uint8_t(f[8])) +
               4;
  while (pos + 11 <= f.size()) {
    auto u8 = [&](size_t i) { return uint32_t(uint8_t(f[pos + i])); };
    FlvTag t;
    t.type = static_cast<int>(u8(0) & 0x1F);
    size_t size = u8(1) << 16 | u8(2) << 8 | u8(3);
    t.timestamp = int64_t(u8(4) << 16 | u8(5) << 8 | u8(6) | u8(7) << 24);
    if (pos + 11 + size > f.size()) break;
    t.body = f.substr(pos + 11, size);
    tags.push_back(std::move(t));
    pos += 11 + size + 4;
  }
  return tags;
}

// One access unit as a publisher hands it over.
struct Frame {
  bool video = false;
  bool key = false;
  int64_t dts = 0;
  int64_t pts = 0;
  std::string data;  // length-prefixed NAL units, or one raw AAC frame
};

struct Clip {
  std::string avcc;           // AVC decoder configuration record
  std::string asc;            // AudioSpecificConfig
  uint8_t sound = 0;          // the FLV sound byte of the AAC tags
  std::vector<Frame> frames;  // in FLV order
  int video_frames = 0;
  int audio_frames = 0;
};

inline Clip clip_from_flv(const std::vector<FlvTag>& tags) {
  Clip c;
  for (const auto& t : tags) {
    if (t.type == 9 && t.body.size() > 5 && (t.body[0] & 0x0F) == 7) {
      if (t.body[1] == 0) {
        c.avcc = t.body.substr(5);
      } else if (t.body[1] == 1) {
        int32_t cts = int32_t(uint32_t(uint8_t(t.body[2])) << 16 |
                              uint32_t(uint8_t(t.body[3])) << 8 | uint8_t(t.body[4]));
        if (cts & 0x800000) cts -= 0x1000000;
        c.frames.push_back({true, (uint8_t(t.body[0]) >> 4) == 1, t.timestamp, t.timestamp + cts,
                            t.body.substr(5)});
        ++c.video_frames;
      }
    } else if (t.type == 8 && t.body.size() > 2 && (uint8_t(t.body[0]) >> 4) == 10) {
      c.sound = uint8_t(t.body[0]);
      if (t.body[1] == 0) {
        c.asc = t.body.substr(2);
      } else {
        c.frames.push_back({false, false, t.timestamp, t.timestamp, t.body.substr(2)});
        ++c.audio_frames;
      }
    }
  }
  return c;
}

// A clip of `seconds` with a key frame every `gop` frames at 25 frames a second, B-frames (so pts
// and dts differ), and 44.1 kHz stereo AAC; encoded once per extra arguments and cached.
inline const Clip& test_clip(double seconds = 4.0, int gop = 25,
                             const std::string& audio_rate = "44100",
                             const std::string& channels = "2") {
  static std::map<std::string, Clip> cache;
  std::string key =
      std::to_string(seconds) + "/" + std::to_string(gop) + "/" + audio_rate + "/" + channels;
  auto hit = cache.find(key);
  if (hit != cache.end()) return hit->second;
  TempDir dir;
  std::string out = dir.file("clip.flv");
  std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240:rate=25"
      " -f lavfi -i sine=frequency=440:sample_rate=" +
      audio_rate + " -t " + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -x264-params bframes=2:b-adapt=0:scenecut=0"
      " -g " +
      std::to_string(gop) + " -pix_fmt yuv420p -c:a aac -ac " + channels + " -b:a 64k -f flv '" +
      out + "'";
  Clip c;
  if (system(cmd.c_str()) == 0) c = clip_from_flv(read_flv(read_file(out)));
  return cache.emplace(key, std::move(c)).first->second;
}

}  // namespace fmp4test
