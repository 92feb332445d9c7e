#pragma once
// Helpers of the RTSP/RTP tests: the coroutine library set up once (the parsers' locks need it),
// hand-made RTP packets, real RTP captured from ffmpeg at run time (no media files in the tree),
// an FLV writer over the converter's sinks and ffprobe to check what it wrote.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <st.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "media/flv_codec_params.h"
#include "unit/media/codec_test_support.h"
#include "unit/rtp/rtp_test_util.h"
#include "unit/temp_dir_test_util.h"

extern char** environ;

namespace rtsptest {

// The coroutine library, set up once per process as the server sets it up.
inline bool st_ready() {
  static const bool ok = [] {
    signal(SIGPIPE, SIG_IGN);
    st_set_eventsys(ST_EVENTSYS_ALT);
    return st_init() == 0;
  }();
  return ok;
}

// The fixture of tests that need the coroutine library (the parsers' locks, the receivers).
class StTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(st_ready()); }
};

using codec_test::bytes;
using codec_test::hex;

inline uint16_t be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}
inline uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}

using rtptest::Rtp;

// ---- processes and sockets --------------------------------------------------------------------

// A child process started through the shell with stdin from /dev/null; killed and reaped when
// the object goes unless it has ended.
class Child {
 public:
  explicit Child(const std::string& cmd) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const std::string line = "exec " + cmd;
    const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
    if (posix_spawn(&pid_, "/bin/sh", &fa, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
    }
  }
  bool running() {
    if (pid_ <= 0 || done_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) done_ = true;
    return !done_;
  }
  bool ok() {
    while (running()) usleep(10000);
    return pid_ > 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool done_ = false;
};

// An IPv4 address and port (host order in, network order in the result).
inline sockaddr_in ipv4(uint16_t port, uint32_t addr = INADDR_LOOPBACK) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(addr);
  a.sin_port = htons(port);
  return a;
}

inline int bound_socket(int type, uint16_t& port) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = ipv4(0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

using unit_test::TempDir;

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::string run_output(const std::string& cmd) {
  std::string text;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  return text;
}

inline bool have_ffmpeg_encoder(const std::string& name) {
  static const std::string list = run_output("ffmpeg -hide_banner -encoders 2>/dev/null");
  return list.find(" " + name + " ") != std::string::npos;
}

// What ffmpeg sent as RTP over UDP, datagram by datagram in arrival order, and the SDP it wrote.
struct RtpCapture {
  bool ok = false;
  std::string sdp;
  std::vector<std::string> packets;
};

// Runs ffmpeg with `args`, in which every "URL" becomes an rtp:// URL of a local socket (RTCP to a
// second one, read and dropped), and collects the datagrams until ffmpeg has ended.
inline RtpCapture capture_rtp(const std::string& args) {
  RtpCapture cap;
  TempDir dir;
  uint16_t rtp_port = 0, rtcp_port = 0;
  int rtp = bound_socket(SOCK_DGRAM, rtp_port);
  int rtcp = bound_socket(SOCK_DGRAM, rtcp_port);
  if (rtp < 0 || rtcp < 0 || dir.path().empty()) {
    if (rtp >= 0) close(rtp);
    if (rtcp >= 0) close(rtcp);
    return cap;
  }
  int big = 16 << 20;
  if (setsockopt(rtp, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
    setsockopt(rtp, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  std::string url =
      "rtp://127.0.0.1:" + std::to_string(rtp_port) + "?rtcpport=" + std::to_string(rtcp_port);
  std::string a = args;
  for (size_t at; (at = a.find("URL")) != std::string::npos;) a.replace(at, 3, url);
  const std::string sdp = dir.file("out.sdp");
  Child ff("ffmpeg -nostdin -hide_banner -loglevel error -y " + a + " -sdp_file '" + sdp + "'");
  // Everything ffmpeg sends is taken until it has exited and the sockets are quiet, however slowly
  // a loaded machine encodes; the bound only ends a hung encoder (ctest's own time-out is shorter).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
  int quiet_after_exit = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2] = {{rtp, POLLIN, 0}, {rtcp, POLLIN, 0}};
    int n = poll(fds, 2, 50);
    if (n > 0) {
      char buf[65536];
      if (fds[0].revents & POLLIN) {
        ssize_t r = recv(rtp, buf, sizeof buf, 0);
        if (r > 0) cap.packets.emplace_back(buf, static_cast<size_t>(r));
      }
      if (fds[1].revents & POLLIN) {
        ssize_t r = recv(rtcp, buf, sizeof buf, 0);
        (void)r;
      }
      continue;
    }
    if (!ff.running() && ++quiet_after_exit >= 2) break;
  }
  close(rtp);
  close(rtcp);
  cap.ok = ff.ok() && !cap.packets.empty();
  cap.sdp = read_file(sdp);
  return cap;
}

// ---- FLV out and ffprobe back -----------------------------------------------------------------

// Collects the converter's output as FLV tags and writes an FLV file of them.
struct FlvWriter {
  struct Tag {
    uint8_t type;
    uint32_t time;
    std::string body;
  };
  std::vector<Tag> tags;

  int audio(const char* data, size_t len, aacCodec& c) {
    uint8_t h[kFlvAudioHeaderSize];
    flv_audio_tag_header(c, h);
    tags.push_back(
        {8, c.time2, std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(data, len)});
    return 0;
  }
  int video(const char* data, size_t len, avcCodec& c) {
    uint8_t h[kFlvVideoHeaderSize];
    flv_video_tag_header(c, h);
    tags.push_back(
        {9, c.time2, std::string(reinterpret_cast<char*>(h), sizeof h) + std::string(data, len)});
    return 0;
  }
  std::function<int(const char*, size_t, aacCodec&)> audio_sink() {
    return [this](const char* d, size_t n, aacCodec& c) { return audio(d, n, c); };
  }
  std::function<int(const char*, size_t, avcCodec&)> video_sink() {
    return [this](const char* d, size_t n, avcCodec& c) { return video(d, n, c); };
  }
  size_t count(uint8_t type) const {
    size_t n = 0;
    for (const auto& t : tags) n += t.type == type;
    return n;
  }
  std::string file_bytes() const {
    bool a = count(8) > 0, v = count(9) > 0;
    std::string f = bytes({'F', 'L', 'V', 1, (a ? 4 : 0) | (v ? 1 : 0), 0, 0, 0, 9, 0, 0, 0, 0});
    for (const auto& t : tags) {
      const uint32_t n = static_cast<uint32_t>(t.body.size());
      f += bytes({t.type, int(n >> 16) & 255, int(n >> 8) & 255, int(n) & 255,
                  int(t.time >> 16) & 255, int(t.time >> 8) & 255, int(t.time) & 255,
                  int(t.time >> 24) & 255, 0, 0, 0});
      f += t.body;
      const uint32_t prev = n + 11;
      f += bytes(
          {int(prev >> 24) & 255, int(prev >> 16) & 255, int(prev >> 8) & 255, int(prev) & 255});
    }
    return f;
  }
  bool write(const std::string& path) const {
    std::ofstream o(path, std::ios::binary);
    const std::string b = file_bytes();
    o.write(b.data(), static_cast<std::streamsize>(b.size()));
    return static_cast<bool>(o);
  }
};

// Codec name -> decoded frame count, as ffprobe reads the file.
inline std::map<std::string, int> probe_frames(const std::string& path) {
  std::map<std::string, int> out;
  std::istringstream in(
      run_output("ffprobe -v error -count_frames -show_entries stream=codec_name,nb_read_frames "
                 "-of csv=p=0 '" +
                 path + "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    size_t comma = line.find(',');
    if (comma == std::string::npos) continue;
    out[line.substr(0, comma)] = atoi(line.c_str() + comma + 1);
  }
  return out;
}

// pts,dts of every packet of one stream kind ("v" or "a"), as ffprobe reads them (milliseconds for
// FLV).
inline std::vector<std::pair<long, long>> probe_times(const std::string& path,
                                                      const std::string& kind) {
  std::vector<std::pair<long, long>> out;
  std::istringstream in(run_output("ffprobe -v error -select_streams " + kind +
                                   " -show_entries packet=pts,dts -of csv=p=0 '" + path +
                                   "' 2>/dev/null"));
  std::string line;
  while (std::getline(in, line)) {
    long pts = 0, dts = 0;
    if (sscanf(line.c_str(), "%ld,%ld", &pts, &dts) == 2) out.emplace_back(pts, dts);
  }
  return out;
}

// ---- reading what ffmpeg sent, independently of the code under test
// ------------------------------

inline uint8_t rtp_pt(const std::string& p) { return static_cast<uint8_t>(p[1]) & 0x7F; }
inline uint32_t rtp_ts(const std::string& p) { return be32(p, 4); }
inline std::string rtp_payload(const std::string& p) {
  size_t off = 12 + 4 * (uint8_t(p[0]) & 15);
  return p.substr(off);
}

// Frames (timestamp runs in sequence order) of one payload type, and the AAC access units of each.
struct Sent {
  std::vector<uint32_t> frame_ts;
  std::vector<int> aus;  // AAC: access units per frame
};

inline Sent sent_frames(const std::vector<std::string>& packets, uint8_t pt) {
  std::vector<std::string> mine;
  for (const auto& p : packets)
    if (rtp_pt(p) == pt) mine.push_back(p);
  // Loopback keeps the order ffmpeg sent in.
  Sent s;
  for (const auto& p : mine) {
    std::string pl = rtp_payload(p);
    int aus = pl.size() >= 2 ? be16(pl, 0) / 16 : 0;
    if (s.frame_ts.empty() || s.frame_ts.back() != rtp_ts(p)) {
      s.frame_ts.push_back(rtp_ts(p));
      s.aus.push_back(0);
    }
    s.aus.back() += aus;
  }
  return s;
}

// An RTP packet of `len` bytes (payload type 96, sequence number `seq`), its payload filled with
// `fill`.
inline std::vector<uint8_t> filled_rtp(uint32_t len, uint16_t seq, uint8_t fill) {
  std::vector<uint8_t> p(len, fill);
  p[0] = 0x80;
  p[1] = 96;
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  return p;
}

// Everything readable from `fd` until it has been quiet for `quiet_ms`.
inline std::string drain(int fd, int quiet_ms = 50) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, quiet_ms) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace rtsptest
