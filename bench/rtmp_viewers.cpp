// N RTMP viewers of one stream in one process (plain epoll, no coroutine library), for the
// fan-out benchmark. Each viewer shakes hands, plays the stream and counts what it receives:
// bytes, coded audio and video frames (sequence headers left out), and when media first came.
//
//   rtmp_viewers HOST PORT APP STREAM N SECONDS [RATE]
//
// Without RATE the viewers connect one after another (blocking connects), and "ready N" is
// printed once every viewer has its play reply; counting starts then. With RATE (connections
// per second) the connects are non-blocking and paced at that rate, as a burst of viewers
// joining a stream that is already live: counting starts with each viewer's connect, and
// "ready <played> <failed>" is printed once every viewer has its play reply or has failed.
// After SECONDS of no media at any viewer (or at most 3600 s) it prints one line per viewer:
//   viewer <i> bytes <n> video <v> audio <a> first_ms <t> last_ms <t> error <0|1>
//          start_ms <t> first_video_ms <t>
// with times in milliseconds since "ready" (without RATE) or since the first connect (with
// RATE); start_ms is when the viewer's connect began, first_video_ms when its first coded video
// frame came (-1: none). With RATE a viewer without its play reply 30 s after its connect
// began counts as failed.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// ---- AMF0 and chunk writing (just what connect / createStream / play need)
void amf_str(std::string& o, const std::string& s) {
  o += '\x02';
  o += char(s.size() >> 8);
  o += char(s.size() & 0xff);
  o += s;
}
void amf_key(std::string& o, const std::string& s) {
  o += char(s.size() >> 8);
  o += char(s.size() & 0xff);
  o += s;
}
void amf_num(std::string& o, double d) {
  uint64_t v;
  memcpy(&v, &d, 8);
  o += '\x00';
  for (int i = 7; i >= 0; --i) o += char((v >> (i * 8)) & 0xff);
}
void amf_null(std::string& o) { o += '\x05'; }

void chunk_message(std::string& out, int csid, uint8_t type, uint32_t sid,
                   const std::string& body) {
  const size_t kChunk = 128;
  out += char(csid);
  out.append(3, '\0');  // timestamp 0
  out += char((body.size() >> 16) & 0xff);
  out += char((body.size() >> 8) & 0xff);
  out += char(body.size() & 0xff);
  out += char(type);
  for (int i = 0; i < 4; ++i) out += char((sid >> (8 * i)) & 0xff);
  for (size_t pos = 0; pos < body.size(); pos += kChunk) {
    if (pos) out += char(0xC0 | csid);
    out += body.substr(pos, kChunk);
  }
}

struct ChunkState {
  uint32_t len = 0, type = 0, got = 0, ts = 0;
  bool ext = false;
  uint8_t head[4] = {0, 0, 0, 0};  // first bytes of the body
};

struct Viewer {
  int fd = -1;
  int phase = 0;  // 0 handshake, 1 playing
  std::string out;
  std::string hs;
  uint32_t chunk = 128;
  std::map<int, ChunkState> cs;
  ChunkState* cur = nullptr;
  uint32_t payload_left = 0;
  std::string pend;  // header bytes not yet complete
  uint64_t bytes = 0, video = 0, audio = 0;
  int64_t first = -1, last = -1;
  int64_t start = -1, first_video = -1;
  bool ready = false, error = false;
  bool connecting = false;
};

void on_message(Viewer& v, ChunkState& c, int64_t t0) {
  if (c.type == 1 && c.got >= 4)
    v.chunk = (uint32_t(c.head[0]) << 24 | uint32_t(c.head[1]) << 16 | uint32_t(c.head[2]) << 8 |
               c.head[3]) &
              0x7fffffff;
  if (c.type == 20 || c.type == 18) v.ready = true;  // onStatus / |RtmpSampleAccess
  if ((c.type == 8 || c.type == 9) && c.len >= 2 && c.head[1] == 1) {
    (c.type == 9 ? v.video : v.audio)++;
    int64_t t = now_ms() - t0;
    if (v.first < 0) v.first = t;
    if (c.type == 9 && v.first_video < 0) v.first_video = t;
    v.last = t;
  }
}

// Consumes what it can of `data`; returns false on a protocol surprise.
bool feed(Viewer& v, const uint8_t* data, size_t n, int64_t t0) {
  size_t i = 0;
  while (i < n) {
    if (v.payload_left) {
      size_t take = std::min<size_t>(v.payload_left, n - i);
      ChunkState& c = *v.cur;
      for (size_t k = 0; k < take && c.got + k < 4; ++k) c.head[c.got + k] = data[i + k];
      c.got += take;
      v.payload_left -= take;
      i += take;
      if (c.got == c.len && v.payload_left == 0) {
        on_message(v, c, t0);
        c.got = 0;
      }
      continue;
    }
    v.pend += char(data[i++]);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(v.pend.data());
    size_t have = v.pend.size();
    int fmt = p[0] >> 6, id = p[0] & 0x3f;
    size_t bh = id == 0 ? 2 : id == 1 ? 3 : 1;
    if (have < bh) continue;
    int csid = id == 0 ? 64 + p[1] : id == 1 ? 64 + p[1] + p[2] * 256 : id;
    static const size_t mh_len[4] = {11, 7, 3, 0};
    size_t need = bh + mh_len[fmt];
    if (have < need) continue;
    ChunkState& c = v.cs[csid];
    const uint8_t* m = p + bh;
    uint32_t tsf = fmt < 3 ? (uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2]) : 0;
    bool ext = fmt < 3 ? tsf == 0xFFFFFF : c.ext;
    if (ext) need += 4;
    if (have < need) continue;
    if (fmt <= 1) {
      c.len = uint32_t(m[3]) << 16 | uint32_t(m[4]) << 8 | m[5];
      c.type = m[6];
      if (c.got) return false;  // a new header in the middle of a message
    }
    if (fmt < 3) c.ext = ext;
    v.pend.clear();
    v.cur = &c;
    v.payload_left = std::min<uint32_t>(v.chunk, c.len - c.got);
    if (c.len == 0) {
      on_message(v, c, t0);
      continue;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s HOST PORT APP STREAM N SECONDS\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const int port = atoi(argv[2]);
  const std::string app = argv[3], stream = argv[4];
  const int n = atoi(argv[5]);
  const int idle_s = atoi(argv[6]);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  std::string tcurl = "rtmp://" + std::string(host) + ":" + std::to_string(port) + "/" + app;
  std::string cmds;
  {
    std::string b;
    amf_str(b, "connect");
    amf_num(b, 1);
    b += '\x03';
    amf_key(b, "app");
    amf_str(b, app);
    amf_key(b, "tcUrl");
    amf_str(b, tcurl);
    b += std::string("\x00\x00\x09", 3);
    chunk_message(cmds, 3, 20, 0, b);
    b.clear();
    amf_str(b, "createStream");
    amf_num(b, 2);
    amf_null(b);
    chunk_message(cmds, 3, 20, 0, b);
    b.clear();
    amf_str(b, "play");
    amf_num(b, 3);
    amf_null(b);
    amf_str(b, stream);
    chunk_message(cmds, 8, 20, 1, b);
  }

  const double rate = argc > 7 ? atof(argv[7]) : 0;
  const bool burst = rate > 0;

  int ep = epoll_create1(0);
  std::vector<Viewer> vs(n);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  std::string c0c1(1537, '\0');
  c0c1[0] = 3;
  for (size_t i = 9; i < c0c1.size(); ++i) c0c1[i] = char(rand());
  int64_t t0 = now_ms();

  // Starts viewer i's connection; false when the socket cannot even be made.
  auto open_viewer = [&](int i) {
    Viewer& v = vs[i];
    v.start = now_ms() - t0;
    v.fd = socket(AF_INET, SOCK_STREAM | (burst ? SOCK_NONBLOCK : 0), 0);
    if (v.fd < 0) {
      perror("socket");
      return false;
    }
    int one = 1;
    setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    epoll_event e{};
    e.data.u32 = i;
    if (burst) {
      if (connect(v.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
        v.error = true;
        return true;
      }
      v.connecting = true;
      e.events = EPOLLOUT;
    } else {
      if (connect(v.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        perror("connect");
        return false;
      }
      fcntl(v.fd, F_SETFL, O_NONBLOCK);
      if (write(v.fd, c0c1.data(), c0c1.size()) != static_cast<ssize_t>(c0c1.size())) return false;
      e.events = EPOLLIN;
    }
    epoll_ctl(ep, EPOLL_CTL_ADD, v.fd, &e);
    return true;
  };

  int opened = 0;
  if (!burst) {
    for (; opened < n; ++opened)
      if (!open_viewer(opened)) return 1;
  }

  std::vector<uint8_t> buf(256 * 1024);
  std::vector<epoll_event> evs(1024);
  int ready = 0, failed = 0;
  bool announced = false, any_media = false;
  int64_t last_sweep = now_ms();
  const int64_t kPlayTimeoutMs = 30 * 1000;
  int64_t last_media = now_ms();
  const int64_t give_up = now_ms() + 3600 * 1000;
  auto fail = [&](Viewer& v) {
    if (v.error) return;
    v.error = true;
    if (!v.ready) ++failed;
    epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
  };
  for (;;) {
    int wait_ms = 200;
    if (burst && opened < n) {
      // Paced connects: open every viewer whose turn has come, then sleep until the next one.
      int64_t since = now_ms() - t0;
      while (opened < n && opened * 1000.0 / rate <= since) {
        if (!open_viewer(opened)) return 1;
        if (vs[opened].error) ++failed;
        ++opened;
      }
      if (opened < n) {
        int64_t next = static_cast<int64_t>(opened * 1000.0 / rate) - (now_ms() - t0);
        wait_ms = static_cast<int>(next < 0 ? 0 : next < 200 ? next : 200);
      }
    }
    int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), wait_ms);
    int64_t now = now_ms();
    for (int j = 0; j < k; ++j) {
      Viewer& v = vs[evs[j].data.u32];
      if (v.error) continue;
      if (v.connecting) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (evs[j].events & (EPOLLERR | EPOLLHUP))) {
          fail(v);
          continue;
        }
        v.connecting = false;
        if (write(v.fd, c0c1.data(), c0c1.size()) != static_cast<ssize_t>(c0c1.size())) {
          fail(v);
          continue;
        }
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = evs[j].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, v.fd, &e);
        continue;
      }
      ssize_t r = read(v.fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        fail(v);
        continue;
      }
      if (v.phase == 0) {
        v.hs.append(reinterpret_cast<char*>(buf.data()), r);
        if (v.hs.size() >= 3073) {
          std::string c2 = v.hs.substr(1, 1536) + cmds;
          if (write(v.fd, c2.data(), c2.size()) != static_cast<ssize_t>(c2.size())) fail(v);
          std::string rest = v.hs.substr(3073);
          v.hs.clear();
          v.hs.shrink_to_fit();
          v.phase = 1;
          if (!rest.empty())
            feed(v, reinterpret_cast<const uint8_t*>(rest.data()), rest.size(), t0);
          if (v.ready) ++ready;
        }
        continue;
      }
      uint64_t before = v.video + v.audio;
      v.bytes += r;
      bool was_ready = v.ready;
      if (!feed(v, buf.data(), r, t0)) fail(v);
      if (!was_ready && v.ready) ++ready;
      if (v.video + v.audio != before) last_media = now, any_media = true;
    }
    if (burst && !announced && now - last_sweep >= 1000) {
      // A viewer the server never serves (a descriptor limit, say: its connection waits in the
      // accept queue for good) counts as failed after a while instead of stalling the run.
      last_sweep = now;
      for (Viewer& v : vs)
        if (v.start >= 0 && !v.ready && !v.error && now - t0 - v.start > kPlayTimeoutMs) fail(v);
    }
    if (!announced && ((!burst && ready == n) || (burst && opened == n && ready + failed >= n))) {
      announced = true;
      if (burst) {
        printf("ready %d %d\n", ready, failed);
      } else {
        t0 = now_ms();
        for (Viewer& v : vs) v.first = v.last = v.first_video = -1, v.video = v.audio = v.bytes = 0;
        any_media = false;
        printf("ready %d\n", n);
      }
      fflush(stdout);
      last_media = now_ms();
    }
    if (announced && any_media && now - last_media > idle_s * 1000) break;
    if (now > give_up) break;
  }
  for (int i = 0; i < n; ++i) {
    const Viewer& v = vs[i];
    printf(
        "viewer %d bytes %llu video %llu audio %llu first_ms %lld last_ms %lld error %d start_ms "
        "%lld "
        "first_video_ms %lld\n",
        i, (unsigned long long)v.bytes, (unsigned long long)v.video, (unsigned long long)v.audio,
        (long long)v.first, (long long)v.last, v.error ? 1 : 0, (long long)v.start,
        (long long)v.first_video);
    close(v.fd);
  }
  return 0;
}
