// N RTSP viewers of one stream in one process (plain epoll, no coroutine library), for the fan-out
// benchmark. Each viewer sends DESCRIBE, SETUP of "streamid=0" (video) and "streamid=1" (audio)
// and PLAY in one write (the server answers every queued request in order), then counts what it
// receives: bytes, RTP packets, access units (packets with the marker bit) per medium, and
// sequence gaps. The stream must be an RTMP-published one, whose RTSP tracks have those names.
//
//   rtsp_viewers HOST PORT URL N SECONDS tcp|udp [FIRST-LAST]
//
// tcp: RTP interleaved on the connection (channels 0 video, 2 audio). udp: one UDP socket per
// medium and viewer on an even port P, its RTCP port P+1 held, announced as client_port=P-(P+1).
// With FIRST-LAST the pairs are taken in turn from that range (a pair whose ports are taken is
// skipped), else from the kernel's ephemeral ports. The server refuses a SETUP that names one of
// its own ports, and its listeners are on ephemeral ports too: among thousands of viewers one
// pair would now and then cover the RTSP port.
// It prints "ready N" once every viewer has its PLAY reply, then after SECONDS of no media at any
// viewer (30 s when none came at all, at most 3600 s) one line per viewer:
//   viewer <i> bytes <n> video <v> audio <a> first_ms <t> last_ms <t> error <0|1> lost <l>
// with times in milliseconds since "ready" and <v>/<a> the access units received.
#include <arpa/inet.h>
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
#include <string>
#include <vector>

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct Medium {
  bool started = false;
  uint16_t next_seq = 0;
  uint64_t units = 0;
  uint64_t lost = 0;
  int udp = -1;
  int rtcp = -1;
  uint16_t udp_port = 0;
};

struct Viewer {
  int fd = -1;
  std::string request;
  std::string in;
  bool ready = false, error = false;
  int replies = 0;
  uint64_t bytes = 0;
  int64_t first = 0, last = 0;
  Medium media[2];  // 0 video, 1 audio
};

// Time after every viewer's PLAY reply within which some media must come.
constexpr int64_t kNoMediaMs = 30 * 1000;
int64_t g_ready_at = 0;
int64_t g_last_media = 0;
bool g_any_media = false;

void on_rtp(Viewer& v, int medium, const uint8_t* p, size_t n) {
  if (n < 12) return;
  const int64_t t = now_ms();
  if (!v.first) v.first = t;
  v.last = t;
  g_last_media = t;
  g_any_media = true;
  Medium& m = v.media[medium];
  const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
  // Sequence numbers wrap: a packet behind the expected one came late (reordered over UDP), and
  // it was counted lost when the gap opened; it is not a wrap of 65 535 losses.
  const int16_t gap = static_cast<int16_t>(static_cast<uint16_t>(seq - m.next_seq));
  if (!m.started || gap >= 0) {
    if (m.started) m.lost += static_cast<uint64_t>(gap);
    m.started = true;
    m.next_seq = static_cast<uint16_t>(seq + 1);
  } else if (m.lost > 0) {
    --m.lost;
  }
  if (p[1] & 0x80) ++m.units;
}

// Takes replies and interleaved frames off the front of the connection's input.
void parse(Viewer& v) {
  size_t pos = 0;
  for (;;) {
    if (pos >= v.in.size()) break;
    if (v.in[pos] == '$') {
      if (v.in.size() - pos < 4) break;
      const uint8_t ch = static_cast<uint8_t>(v.in[pos + 1]);
      const size_t n =
          (static_cast<uint8_t>(v.in[pos + 2]) << 8) | static_cast<uint8_t>(v.in[pos + 3]);
      if (v.in.size() - pos < 4 + n) break;
      if (ch == 0 || ch == 2)
        on_rtp(v, ch / 2, reinterpret_cast<const uint8_t*>(v.in.data() + pos + 4), n);
      pos += 4 + n;
      continue;
    }
    const size_t end = v.in.find("\r\n\r\n", pos);
    if (end == std::string::npos) break;
    size_t body = 0;
    const size_t cl = v.in.find("Content-Length: ", pos);
    if (cl != std::string::npos && cl < end) body = strtoul(v.in.c_str() + cl + 16, nullptr, 10);
    if (v.in.size() < end + 4 + body) break;
    if (v.in.compare(pos, 12, "RTSP/1.0 200") != 0) v.error = true;
    if (++v.replies == 4) v.ready = true;
    pos = end + 4 + body;
  }
  v.in.erase(0, pos);
}

int bound_udp(uint16_t port, uint16_t* got) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (got != nullptr) *got = ntohs(a.sin_port);
  return fd;
}

// The range FIRST-LAST the pairs come from, and the next port of it to try; none when 0.
int g_next_port = 0;
int g_last_port = 0;

// The RTP socket of a medium on an even port, with the RTCP port above it held by `rtcp` (kept
// open, never read) as a real player holds it: the server's sender reports go to port + 1, and
// on a port some other viewer happens to have they would be counted there as RTP with a wild
// sequence number.
int udp_socket(uint16_t& port, int& rtcp) {
  for (int attempt = 0; attempt < 200 || g_next_port != 0; ++attempt) {
    uint16_t p = 0;
    int fd = -1;
    if (g_next_port != 0) {
      if (g_next_port + 1 > g_last_port) return -1;
      p = static_cast<uint16_t>(g_next_port);
      g_next_port += 2;
      fd = bound_udp(p, nullptr);
      if (fd < 0) continue;
    } else {
      fd = bound_udp(0, &p);
      if (fd < 0) return -1;
    }
    if (p % 2 == 0 && p < 65535) {
      rtcp = bound_udp(static_cast<uint16_t>(p + 1), nullptr);
      if (rtcp >= 0) {
        // Loopback delivers a whole key frame to every viewer at once: a small receive buffer
        // would count our own drops as the server's.
        int big = 8 << 20;
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0)
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        port = p;
        return fd;
      }
    }
    close(fd);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) {
    fprintf(stderr, "usage: %s HOST PORT URL N SECONDS tcp|udp [FIRST-LAST]\n", argv[0]);
    return 2;
  }
  const char* host = argv[1];
  const int port = atoi(argv[2]);
  const std::string url = argv[3];
  const int n = atoi(argv[4]);
  const int idle_s = atoi(argv[5]);
  const bool udp = strcmp(argv[6], "udp") == 0;
  if (argc > 7 && sscanf(argv[7], "%d-%d", &g_next_port, &g_last_port) != 2) {
    fprintf(stderr, "bad port range %s\n", argv[7]);
    return 2;
  }
  g_next_port += g_next_port % 2;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const int ep = epoll_create1(0);
  std::vector<Viewer> viewers(static_cast<size_t>(n));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &addr.sin_addr);
  for (int i = 0; i < n; ++i) {
    Viewer& v = viewers[static_cast<size_t>(i)];
    v.fd = socket(AF_INET, SOCK_STREAM, 0);
    if (v.fd < 0 || connect(v.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fprintf(stderr, "viewer %d: connect failed\n", i);
      return 1;
    }
    int one = 1;
    setsockopt(v.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string t[2];
    for (int m = 0; m < 2; ++m) {
      if (udp) {
        v.media[m].udp = udp_socket(v.media[m].udp_port, v.media[m].rtcp);
        if (v.media[m].udp < 0) {
          fprintf(stderr, "viewer %d: udp socket failed\n", i);
          return 1;
        }
        t[m] = "RTP/AVP;unicast;client_port=" + std::to_string(v.media[m].udp_port) + "-" +
               std::to_string(v.media[m].udp_port + 1);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = (static_cast<uint64_t>(i) << 2) | static_cast<uint64_t>(1 + m);
        epoll_ctl(ep, EPOLL_CTL_ADD, v.media[m].udp, &ev);
      } else {
        t[m] = "RTP/AVP/TCP;unicast;interleaved=" + std::to_string(2 * m) + "-" +
               std::to_string(2 * m + 1);
      }
    }
    v.request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n" + "SETUP " + url +
                "/streamid=0 RTSP/1.0\r\nCSeq: 2\r\nTransport: " + t[0] + "\r\n\r\n" + "SETUP " +
                url + "/streamid=1 RTSP/1.0\r\nCSeq: 3\r\nTransport: " + t[1] + "\r\n\r\n" +
                "PLAY " + url + " RTSP/1.0\r\nCSeq: 4\r\n\r\n";
  }
  // Every viewer plays only once all are connected (connecting many takes a while): one that
  // played early would get media this process does not read yet.
  for (int i = 0; i < n; ++i) {
    Viewer& v = viewers[static_cast<size_t>(i)];
    if (write(v.fd, v.request.data(), v.request.size()) != static_cast<ssize_t>(v.request.size())) {
      fprintf(stderr, "viewer %d: write failed\n", i);
      return 1;
    }
    fcntl(v.fd, F_SETFL, fcntl(v.fd, F_GETFL) | O_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(i) << 2;
    epoll_ctl(ep, EPOLL_CTL_ADD, v.fd, &ev);
  }

  std::vector<epoll_event> evs(1024);
  std::vector<char> buf(256 * 1024);
  int ready = 0;
  bool announced = false;
  const int64_t start = now_ms();
  while (now_ms() - start < 3600 * 1000) {
    const int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), 200);
    for (int e = 0; e < k; ++e) {
      const size_t i = static_cast<size_t>(evs[e].data.u64 >> 2);
      const int kind = static_cast<int>(evs[e].data.u64 & 3);
      Viewer& v = viewers[i];
      if (kind > 0) {
        Medium& m = v.media[kind - 1];
        for (;;) {
          const ssize_t r = recv(m.udp, buf.data(), buf.size(), 0);
          if (r <= 0) break;
          v.bytes += static_cast<uint64_t>(r);
          on_rtp(v, kind - 1, reinterpret_cast<const uint8_t*>(buf.data()), static_cast<size_t>(r));
        }
        continue;
      }
      for (;;) {
        const ssize_t r = read(v.fd, buf.data(), buf.size());
        if (r == 0) {
          v.error = true;
          epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
          break;
        }
        if (r < 0) break;
        v.bytes += static_cast<uint64_t>(r);
        v.in.append(buf.data(), static_cast<size_t>(r));
      }
      const bool was_ready = v.ready;
      parse(v);
      if (!was_ready && v.ready) ++ready;
    }
    const int64_t now = now_ms();
    if (!announced && ready == n) {
      announced = true;
      g_ready_at = now;
      printf("ready %d\n", n);
      fflush(stdout);
    }
    if (announced && g_any_media && now - g_last_media > idle_s * 1000) break;
    // A stream that never sends (its publisher gone before they joined) ends the run too, rather
    // than leaving the benchmark waiting.
    if (announced && !g_any_media && now - g_ready_at > kNoMediaMs) break;
  }
  for (int i = 0; i < n; ++i) {
    const Viewer& v = viewers[static_cast<size_t>(i)];
    printf(
        "viewer %d bytes %llu video %llu audio %llu first_ms %lld last_ms %lld error %d lost "
        "%llu\n",
        i, static_cast<unsigned long long>(v.bytes),
        static_cast<unsigned long long>(v.media[0].units),
        static_cast<unsigned long long>(v.media[1].units),
        static_cast<long long>(v.first ? v.first - g_ready_at : 0),
        static_cast<long long>(v.last ? v.last - g_ready_at : 0), v.error ? 1 : 0,
        static_cast<unsigned long long>(v.media[0].lost + v.media[1].lost));
  }
  return 0;
}
