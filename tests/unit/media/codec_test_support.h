#pragma once
// Helpers shared by the codec configuration tests: short clips encoded by ffmpeg at run time (no
// media files live in the tree), an Annex-B splitter independent of the code under test, and a bit
// writer for hand-made parameter sets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace codec_test {

// NAL units behind big-endian lengths of n bytes, as an AVCC or HVCC payload carries them.
inline std::string avcc(int n, std::initializer_list<std::string> units) {
  std::string s;
  for (const std::string& u : units) {
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((u.size() >> (8 * i)) & 0xFF));
    s += u;
  }
  return s;
}

inline bool ffmpeg_has_encoder(const std::string& name) {
  static const std::string list = [] {
    std::string text;
    if (FILE* p = popen("ffmpeg -hide_banner -encoders 2>/dev/null", "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
      pclose(p);
    }
    return text;
  }();
  return list.find(" " + name + " ") != std::string::npos;
}

// One ffmpeg run that encodes several clips: output i takes input i, with its own encoder
// options, into a file of a fresh temporary directory. Returns each file's bytes (all empty when
// ffmpeg failed) and removes the directory. One process for all clips, because starting ffmpeg
// costs far more than encoding a frame.
struct ClipSpec {
  std::string input;   // e.g. "-f lavfi -i testsrc=size=320x240:rate=25"
  std::string output;  // e.g. "-frames:v 1 -c:v libx264 -f h264"
};

inline std::vector<std::string> ffmpeg_outputs(const std::vector<ClipSpec>& specs) {
  std::vector<std::string> result(specs.size());
  char dir[] = "/tmp/mv_codec_test_XXXXXX";
  if (specs.empty() || !mkdtemp(dir)) return result;
  std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y";
  for (const auto& s : specs) cmd += " " + s.input;
  for (size_t i = 0; i < specs.size(); ++i)
    cmd += " -map " + std::to_string(i) + " " + specs[i].output + " '" + dir + "/" +
           std::to_string(i) + ".out'";
  bool ok = system(cmd.c_str()) == 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    std::string file = std::string(dir) + "/" + std::to_string(i) + ".out";
    if (ok) {
      std::ifstream f(file, std::ios::binary);
      result[i].assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    unlink(file.c_str());
  }
  rmdir(dir);
  return result;
}

// NAL unit payloads (start codes stripped) of an Annex-B stream; written plainly so it can serve
// as the reference for the code under test.
inline std::vector<std::string> split_nals(const std::string& s) {
  std::vector<size_t> starts;  // payload offsets
  for (size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      starts.push_back(i + 3);
      i += 2;
    }
  std::vector<std::string> units;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : s.size();
    while (k + 1 < starts.size() && end > starts[k] && s[end - 1] == 0) --end;
    units.push_back(s.substr(starts[k], end - starts[k]));
  }
  return units;
}

inline int h264_type(const std::string& nal) { return nal.empty() ? -1 : nal[0] & 0x1F; }
inline int h265_type(const std::string& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

inline std::string first_nal(const std::vector<std::string>& units, int type, bool hevc) {
  for (const auto& u : units)
    if ((hevc ? h265_type(u) : h264_type(u)) == type) return u;
  return {};
}

inline std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// Bytes as spaced hex pairs ("1C 00 FF"); `d` gives the digits, for tables written in lower case.
inline std::string hex(const std::string& s, const char* d = "0123456789ABCDEF") {
  std::string h;
  for (unsigned char c : s) {
    if (!h.empty()) h += ' ';
    h += d[c >> 4];
    h += d[c & 15];
  }
  return h;
}

// One input of a parser fuzz round: odd rounds give fewer than `max_random` random bytes, mostly
// 0 to 3 so that start codes, zero runs and emulation bytes turn up; even rounds take a seed, flip
// one to four of its bits and cut it at a random length.
inline std::string fuzz_input(std::mt19937& rng, int iter, const std::vector<std::string>& seeds,
                              size_t max_random) {
  std::string s;
  if (iter % 2) {
    s.resize(rng() % max_random);
    for (auto& c : s) c = static_cast<char>(rng() % 3 ? rng() % 4 : rng());
  } else {
    s = seeds[rng() % seeds.size()];
    for (int flips = 1 + rng() % 4; flips > 0; --flips)
      s[rng() % s.size()] ^= static_cast<char>(1 << (rng() % 8));
    s.resize(rng() % (s.size() + 1));
  }
  return s;
}

// Config bytes from (bit count, value) fields, zero-padded to a whole byte.
inline std::string fields(const std::vector<std::pair<int, uint32_t>>& f) {
  std::string out;
  int bits = 0;
  uint32_t acc = 0;
  for (const auto& [n, v] : f) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++bits == 8) {
        out.push_back(static_cast<char>(acc));
        bits = 0;
        acc = 0;
      }
    }
  }
  if (bits) out.push_back(static_cast<char>(acc << (8 - bits)));
  return out;
}

// MSB-first bit writer for hand-made parameter sets.
class BitWriter {
 public:
  void u(int n, uint64_t v) {
    for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
  }
  void ue(uint32_t v) {
    uint64_t x = uint64_t(v) + 1;
    int len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, x);
  }
  void se(int32_t v) { ue(v > 0 ? uint32_t(v) * 2 - 1 : uint32_t(-int64_t(v)) * 2); }
  // rbsp_trailing_bits, then the bytes with emulation prevention inserted as an encoder would.
  std::string finish() {
    bit(1);
    while (nbits_ % 8) bit(0);
    std::string nal;
    int zeros = 0;
    for (char c : out_) {
      if (zeros >= 2 && static_cast<unsigned char>(c) <= 3) {
        nal.push_back(3);
        zeros = 0;
      }
      nal.push_back(c);
      zeros = c == 0 ? zeros + 1 : 0;
    }
    return nal;
  }

 private:
  void bit(int b) {
    if (nbits_ % 8 == 0) out_.push_back(0);
    if (b) out_.back() = static_cast<char>(out_.back() | (0x80 >> (nbits_ % 8)));
    ++nbits_;
  }
  std::string out_;
  size_t nbits_ = 0;
};

}  // namespace codec_test
