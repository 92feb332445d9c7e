#pragma once
// Helpers of the ISO-BMFF writer tests: a byte builder for expected boxes written independently of
// the code under test, a top-level/child box walker, a short H.264 + AAC clip encoded by ffmpeg at
// run time as FLV (whose tags carry exactly the decode time, composition offset, key flag and
// length-prefixed or raw payload the writers take), and ffprobe runs over a written file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "unit/media/codec_test_support.h"

namespace bmff_test {

// Expected bytes, appended big-endian.
struct Bytes {
  std::string s;
  Bytes& u8(uint32_t v) {
    s.push_back(static_cast<char>(v));
    return *this;
  }
  Bytes& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Bytes& u24(uint32_t v) { return u8(v >> 16).u8(v >> 8).u8(v); }
  Bytes& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Bytes& u64(uint64_t v) {
    return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v));
  }
  Bytes& str(const std::string& t) {
    s += t;
    return *this;
  }
  Bytes& zeros(size_t n) {
    s.append(n, '\0');
    return *this;
  }
  // A box around `payload`: size, type, then the payload.
  Bytes& box(const char* type, const std::string& payload) {
    return u32(static_cast<uint32_t>(payload.size() + 8)).str(std::string(type, 4)).str(payload);
  }
  Bytes& full(const char* type, uint8_t version, uint32_t flags, const std::string& payload) {
    Bytes p;
    p.u8(version).u24(flags).str(payload);
    return box(type, p.s);
  }
  Bytes& matrix() {
    for (uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    return *this;
  }
};

inline uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}
inline uint64_t be64(const std::string& s, size_t at) {
  return (uint64_t(be32(s, at)) << 32) | be32(s, at + 4);
}

struct BoxRef {
  std::string type;
  size_t offset;  // of the box header
  size_t size;
};

// The boxes laid end to end in [begin, end); stops at a size that does not fit.
inline std::vector<BoxRef> boxes(const std::string& s, size_t begin = 0,
                                 size_t end = std::string::npos) {
  if (end == std::string::npos) end = s.size();
  std::vector<BoxRef> out;
  size_t at = begin;
  while (at + 8 <= end) {
    const uint32_t size = be32(s, at);
    if (size < 8 || at + size > end) break;
    out.push_back({s.substr(at + 4, 4), at, size});
    at += size;
  }
  return out;
}

// The first box of the given path ("moov/trak/mdia"), header offset; npos when absent. Containers
// are entered right after their 8-byte header; `skip` adds bytes for full boxes with fields in
// front of their children (stsd: 8, meta: 4).
inline size_t find_box(const std::string& s, const std::vector<std::string>& path, size_t begin = 0,
                       size_t end = std::string::npos) {
  if (end == std::string::npos) end = s.size();
  size_t at = std::string::npos;
  for (const std::string& type : path) {
    bool found = false;
    for (const BoxRef& b : boxes(s, begin, end)) {
      if (b.type == type) {
        at = b.offset;
        size_t skip = type == "stsd" ? 8 : (type == "meta" || type == "dref") ? 4 : 0;
        if (type == "avc1") skip = 78;
        if (type == "mp4a") skip = 28;
        if (type == "esds") skip = 4;
        begin = b.offset + 8 + skip;
        end = b.offset + b.size;
        found = true;
        break;
      }
    }
    if (!found) return std::string::npos;
  }
  return at;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// One FLV tag of the clip.
struct FlvTag {
  int type;            // 8 audio, 9 video
  uint32_t timestamp;  // ms, decode time
  std::string body;
  bool key() const { return type == 9 && !body.empty() && (uint8_t(body[0]) >> 4) == 1; }
  bool header() const { return body.size() > 1 && body[1] == 0; }
  int32_t cts() const {  // video composition offset, ms
    if (type != 9 || body.size() < 5) return 0;
    int32_t v = (uint8_t(body[2]) << 16) | (uint8_t(body[3]) << 8) | uint8_t(body[4]);
    return v & 0x800000 ? v - 0x1000000 : v;
  }
};

inline std::vector<FlvTag> parse_flv(const std::string& f) {
  std::vector<FlvTag> tags;
  if (f.size() < 13 || f.compare(0, 3, "FLV") != 0) return tags;
  size_t at = be32(f, 5) + 4;
  while (at + 11 <= f.size()) {
    const int type = uint8_t(f[at]) & 0x1F;
    const uint32_t size = be32(f, at) & 0xFFFFFF;
    const uint32_t ts = (be32(f, at + 4) >> 8) | (uint32_t(uint8_t(f[at + 7])) << 24);
    if (at + 11 + size > f.size()) break;
    tags.push_back({type, ts, f.substr(at + 11, size)});
    at += 11 + size + 4;
  }
  return tags;
}

// A 2-second 320x240 25 fps H.264 clip with B-frames and a key frame every 25 frames, and 44.1 kHz
// stereo AAC, as FLV tags. Empty when ffmpeg lacks an encoder.
inline std::vector<FlvTag> clip_tags() {
  if (!codec_test::ffmpeg_has_encoder("libx264") || !codec_test::ffmpeg_has_encoder("aac"))
    return {};
  static const std::vector<FlvTag> tags = [] {
    const auto out = codec_test::ffmpeg_outputs(
        {{"-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -f lavfi -i "
          "sine=frequency=440:sample_rate=44100:duration=2",
          "-map 1 -c:v libx264 -preset ultrafast -tune zerolatency -bf 2 -x264-params "
          "keyint=25:min-keyint=25:scenecut=0:bframes=2:sliced-threads=0 -pix_fmt yuv420p "
          "-c:a aac -ac 2 -b:a 96k -f flv"}});
    return parse_flv(out[0]);
  }();
  return tags;
}

// Output of a shell command (stdout), with its exit status.
inline int run(const std::string& cmd, std::string& out) {
  out.clear();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class TempPath {
 public:
  explicit TempPath(const char* suffix) {
    char tmpl[] = "/tmp/mv_bmff_XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) ::close(fd);
    base_ = tmpl;
    path_ = base_ + suffix;
  }
  ~TempPath() {
    unlink(path_.c_str());
    unlink(base_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string base_;
  std::string path_;
};

}  // namespace bmff_test
