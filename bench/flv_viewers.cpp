// N HTTP-FLV or WebSocket-FLV viewers of one stream in one process (plain epoll, no coroutine
// library), for the fan-out benchmark. Each viewer sends its GET (over WebSocket: the upgrade
// request with a key), reads the answer's head, then takes the body apart - HTTP chunks (or a bare
// body when the answer is not chunked) or WebSocket frames, then FLV tags - keeping no payload,
// and counts bytes, coded audio and video frames (sequence headers left out), and when media came.
//
//   flv_viewers http|ws HOST PORT APP STREAM N SECONDS [RATE]
//
// The URL played is http://HOST:PORT/APP/STREAM.flv (http) or ws://HOST:PORT/APP/STREAM (ws).
// Arguments, the "ready" line and the "viewer" lines are those of rtmp_viewers, so the same
// report reads both: without RATE the viewers connect one after another and "ready N" is printed
// once every viewer has its answer (200, or 101 for WebSocket); with RATE (connections per
// second) the connects are non-blocking and paced, "ready <played> <failed>" is printed once every
// viewer has its answer or has failed, and a viewer without an answer 30 s after its connect
// began counts as failed. After SECONDS of no media at any viewer, once no viewer is left reading,
// or at most after 3600 s:
//   viewer <i> bytes <n> video <v> audio <a> first_ms <t> last_ms <t> error <0|1>
//          start_ms <t> first_video_ms <t>
// bytes counts everything read after the answer's head (framing included, as rtmp_viewers
// counts its chunk headers). A refused answer, a framing or FLV error, or a connection lost in the
// middle of a tag marks the viewer error; an orderly end of the body (the last chunk, a close
// frame, the close of a bare body, each between two tags) stops it without error.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

// The key and accept value of RFC 6455's own example: the answer's accept is checked against it.
const char kWsKey[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char kWsAccept[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

enum class Body : uint8_t { kRaw, kChunked, kWebSocket };

// FLV tag stream: 13-byte file header, then per tag 11 header bytes, the body, 4 size bytes.
enum class FlvPart : uint8_t { kFileHeader, kTagHeader, kTagBody, kPrevSize };
// HTTP chunked body: size line (hex digits, maybe extensions), data, CRLF.
enum class ChunkPart : uint8_t { kSize, kSizeExt, kData, kDataEnd };

struct Viewer {
  int fd = -1;
  bool connecting = false, answered = false, error = false;
  bool done = false;   // no longer read
  bool ended = false;  // the server ended the body in order (last chunk, close frame, EOF)
  std::string head;  // the answer's head until its blank line
  Body body = Body::kRaw;
  // chunked
  ChunkPart cpart = ChunkPart::kSize;
  uint64_t chunk_left = 0;
  int size_digits = 0;
  // WebSocket frame
  uint8_t wsh[14];
  uint8_t wsh_have = 0, wsh_need = 2, ws_opcode = 0;
  uint64_t ws_left = 0;
  bool in_frame = false;
  // FLV
  FlvPart fpart = FlvPart::kFileHeader;
  uint8_t fh[13];
  uint32_t fh_have = 0, tag_left = 0, tag_size = 0, tag_got = 0;
  uint8_t tag_type = 0, body_head[2] = {0, 0};
  // counts
  uint64_t bytes = 0, video = 0, audio = 0;
  int64_t first = -1, last = -1, start = -1, first_video = -1;
};

void on_tag(Viewer& v, int64_t t0) {
  // AAC raw frames and AVC NAL units have 1 in their second byte; sequence headers 0.
  if ((v.tag_type == 8 || v.tag_type == 9) && v.tag_size >= 2 && v.body_head[1] == 1) {
    (v.tag_type == 9 ? v.video : v.audio)++;
    const int64_t t = now_ms() - t0;
    if (v.first < 0) v.first = t;
    if (v.tag_type == 9 && v.first_video < 0) v.first_video = t;
    v.last = t;
  }
}

// FLV bytes of the body, in order; false when they are not FLV.
bool feed_flv(Viewer& v, const uint8_t* p, size_t n, int64_t t0) {
  size_t i = 0;
  while (i < n) {
    switch (v.fpart) {
      case FlvPart::kFileHeader:
      case FlvPart::kTagHeader:
      case FlvPart::kPrevSize: {
        const uint32_t need =
            v.fpart == FlvPart::kFileHeader ? 13 : v.fpart == FlvPart::kTagHeader ? 11 : 4;
        const size_t take = std::min<size_t>(need - v.fh_have, n - i);
        memcpy(v.fh + v.fh_have, p + i, take);
        v.fh_have += take;
        i += take;
        if (v.fh_have < need) break;
        v.fh_have = 0;
        if (v.fpart == FlvPart::kFileHeader) {
          if (memcmp(v.fh, "FLV", 3) != 0) return false;
          v.fpart = FlvPart::kTagHeader;
        } else if (v.fpart == FlvPart::kTagHeader) {
          v.tag_type = v.fh[0] & 0x1f;
          v.tag_size = uint32_t(v.fh[1]) << 16 | uint32_t(v.fh[2]) << 8 | v.fh[3];
          if (v.tag_type != 8 && v.tag_type != 9 && v.tag_type != 18) return false;
          v.tag_left = v.tag_size;
          v.tag_got = 0;
          if (v.tag_size == 0) {
            on_tag(v, t0);
            v.fpart = FlvPart::kPrevSize;
          } else {
            v.fpart = FlvPart::kTagBody;
          }
        } else {
          const uint32_t prev = uint32_t(v.fh[0]) << 24 | uint32_t(v.fh[1]) << 16 |
                                uint32_t(v.fh[2]) << 8 | v.fh[3];
          if (prev != v.tag_size + 11) return false;
          v.fpart = FlvPart::kTagHeader;
        }
        break;
      }
      case FlvPart::kTagBody: {
        const size_t take = std::min<size_t>(v.tag_left, n - i);
        for (size_t k = 0; k < take && v.tag_got + k < 2; ++k) v.body_head[v.tag_got + k] = p[i + k];
        v.tag_got += take;
        v.tag_left -= take;
        i += take;
        if (v.tag_left == 0) {
          on_tag(v, t0);
          v.fpart = FlvPart::kPrevSize;
        }
        break;
      }
    }
  }
  return true;
}

int hex_digit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  c |= 0x20;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Chunked body bytes; false on bad framing, or at the last chunk (then with ended set).
bool feed_chunked(Viewer& v, const uint8_t* p, size_t n, int64_t t0) {
  size_t i = 0;
  while (i < n) {
    switch (v.cpart) {
      case ChunkPart::kSize: {
        const uint8_t c = p[i++];
        const int d = hex_digit(c);
        if (d >= 0) {
          if (++v.size_digits > 8) return false;
          v.chunk_left = v.chunk_left * 16 + d;
        } else if (c == ';' || c == '\r') {
          v.cpart = ChunkPart::kSizeExt;
        } else if (c == '\n') {
          goto size_done;
        } else {
          return false;
        }
        break;
      }
      case ChunkPart::kSizeExt:
        if (p[i++] == '\n') goto size_done;
        break;
      case ChunkPart::kData: {
        const size_t take = std::min<uint64_t>(v.chunk_left, n - i);
        if (!feed_flv(v, p + i, take, t0)) return false;
        v.chunk_left -= take;
        i += take;
        if (v.chunk_left == 0) v.cpart = ChunkPart::kDataEnd, v.size_digits = 0;
        break;
      }
      case ChunkPart::kDataEnd: {
        // CR LF after the data: two bytes, the second a LF.
        const uint8_t c = p[i++];
        if (c == '\n') {
          if (v.size_digits != 1) return false;
          v.size_digits = 0;
          v.cpart = ChunkPart::kSize;
        } else if (c == '\r' && v.size_digits == 0) {
          v.size_digits = 1;
        } else {
          return false;
        }
        break;
      }
    }
    continue;
  size_done:
    if (v.size_digits == 0) return false;
    if (v.chunk_left == 0) {
      v.ended = v.fpart == FlvPart::kTagHeader;
      return false;
    }
    v.size_digits = 0;
    v.cpart = ChunkPart::kData;
  }
  return true;
}

// WebSocket frames from the server: unmasked; binary and continuation data is FLV, pings and
// pongs are skipped; a close frame ends the viewer (in order, with ended set), anything masked or
// unknown is an error.
bool feed_ws(Viewer& v, const uint8_t* p, size_t n, int64_t t0) {
  size_t i = 0;
  while (i < n) {
    if (!v.in_frame) {
      v.wsh[v.wsh_have++] = p[i++];
      if (v.wsh_have == 2) {
        if (v.wsh[1] & 0x80) return false;  // a server never masks
        const uint8_t len7 = v.wsh[1] & 0x7f;
        v.wsh_need = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
      }
      if (v.wsh_have < v.wsh_need) continue;
      v.ws_opcode = v.wsh[0] & 0x0f;
      const uint8_t len7 = v.wsh[1] & 0x7f;
      uint64_t len = len7;
      if (len7 >= 126) {
        len = 0;
        for (uint8_t k = 2; k < v.wsh_need; ++k) len = len << 8 | v.wsh[k];
      }
      if (v.ws_opcode == 8) {
        v.ended = v.fpart == FlvPart::kTagHeader;
        return false;
      }
      if (v.ws_opcode != 0 && v.ws_opcode != 2 && v.ws_opcode != 9 && v.ws_opcode != 10)
        return false;
      v.ws_left = len;
      v.wsh_have = 0;
      v.wsh_need = 2;
      v.in_frame = len > 0;
      continue;
    }
    const size_t take = std::min<uint64_t>(v.ws_left, n - i);
    if ((v.ws_opcode == 0 || v.ws_opcode == 2) && !feed_flv(v, p + i, take, t0)) return false;
    v.ws_left -= take;
    i += take;
    if (v.ws_left == 0) v.in_frame = false;
  }
  return true;
}

bool has_header(const std::string& head, const char* name, const char* value) {
  // A line "name: value" (names and values compared without case, value as a substring).
  size_t pos = 0;
  const size_t nlen = strlen(name);
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() - pos > nlen && strncasecmp(head.c_str() + pos, name, nlen) == 0 &&
        head[pos + nlen] == ':') {
      const size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos + nlen + 1, end - pos - nlen - 1);
      for (char& c : line) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      std::string want = value;
      for (char& c : want) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      if (line.find(want) != std::string::npos) return true;
    }
  }
  return false;
}

// The answer's head (up to its blank line). False when it refuses or is not what was asked.
bool accept_head(Viewer& v, bool ws) {
  const std::string& h = v.head;
  if (h.compare(0, 5, "HTTP/") != 0) return false;
  const size_t sp = h.find(' ');
  if (sp == std::string::npos) return false;
  const int status = atoi(h.c_str() + sp + 1);
  if (ws) {
    if (status != 101 || !has_header(h, "Sec-WebSocket-Accept", kWsAccept)) return false;
    v.body = Body::kWebSocket;
  } else {
    if (status != 200) return false;
    v.body = has_header(h, "Transfer-Encoding", "chunked") ? Body::kChunked : Body::kRaw;
  }
  return true;
}

bool feed_body(Viewer& v, const uint8_t* p, size_t n, int64_t t0) {
  switch (v.body) {
    case Body::kChunked:
      return feed_chunked(v, p, n, t0);
    case Body::kWebSocket:
      return feed_ws(v, p, n, t0);
    case Body::kRaw:
      return feed_flv(v, p, n, t0);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8 || (strcmp(argv[1], "http") != 0 && strcmp(argv[1], "ws") != 0)) {
    fprintf(stderr, "usage: %s http|ws HOST PORT APP STREAM N SECONDS [RATE]\n", argv[0]);
    return 2;
  }
  const bool ws = strcmp(argv[1], "ws") == 0;
  const char* host = argv[2];
  const int port = atoi(argv[3]);
  const std::string app = argv[4], stream = argv[5];
  const int n = atoi(argv[6]);
  const int idle_s = atoi(argv[7]);
  const double rate = argc > 8 ? atof(argv[8]) : 0;
  const bool burst = rate > 0;
  if (n <= 0) return 2;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  const std::string hostport = std::string(host) + ":" + std::to_string(port);
  std::string request;
  if (ws) {
    request = "GET /" + app + "/" + stream + " HTTP/1.1\r\nHost: " + hostport +
              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + kWsKey +
              "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  } else {
    request = "GET /" + app + "/" + stream + ".flv HTTP/1.1\r\nHost: " + hostport + "\r\n\r\n";
  }

  int ep = epoll_create1(0);
  std::vector<Viewer> vs(n);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, host, &a.sin_addr);
  int64_t t0 = now_ms();
  int finished = 0;  // viewers no longer read (failed, or their body ended)

  auto send_request = [&](Viewer& v) {
    return write(v.fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  };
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
        v.error = v.done = true;
        ++finished;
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
      if (!send_request(v)) return false;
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
  const size_t kMaxHead = 16 * 1024;
  int64_t last_media = now_ms();
  const int64_t give_up = now_ms() + 3600 * 1000;
  auto fail = [&](Viewer& v) {
    if (v.done) return;
    v.done = true;
    ++finished;
    v.error = !v.ended;
    if (!v.answered) ++failed;
    epoll_ctl(ep, EPOLL_CTL_DEL, v.fd, nullptr);
  };
  for (;;) {
    int wait_ms = 200;
    if (burst && opened < n) {
      // Paced connects: open every viewer whose turn has come, then sleep until the next one.
      const int64_t since = now_ms() - t0;
      while (opened < n && opened * 1000.0 / rate <= since) {
        if (!open_viewer(opened)) return 1;
        if (vs[opened].error) ++failed;
        ++opened;
      }
      if (opened < n) {
        const int64_t next = static_cast<int64_t>(opened * 1000.0 / rate) - (now_ms() - t0);
        wait_ms = static_cast<int>(next < 0 ? 0 : next < 200 ? next : 200);
      }
    }
    const int k = epoll_wait(ep, evs.data(), static_cast<int>(evs.size()), wait_ms);
    const int64_t now = now_ms();
    for (int j = 0; j < k; ++j) {
      Viewer& v = vs[evs[j].data.u32];
      if (v.done) continue;
      if (v.connecting) {
        int err = 0;
        socklen_t len = sizeof(err);
        getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (evs[j].events & (EPOLLERR | EPOLLHUP)) || !send_request(v)) {
          fail(v);
          continue;
        }
        v.connecting = false;
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = evs[j].data.u32;
        epoll_ctl(ep, EPOLL_CTL_MOD, v.fd, &e);
        continue;
      }
      const ssize_t r = read(v.fd, buf.data(), buf.size());
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        // The end of a bare body is its connection's close, between two tags.
        if (r == 0 && v.answered && v.body == Body::kRaw) v.ended = v.fpart == FlvPart::kTagHeader;
        fail(v);
        continue;
      }
      const uint8_t* p = buf.data();
      size_t len = static_cast<size_t>(r);
      if (!v.answered) {
        // Only the head is kept; whatever follows its blank line is body.
        const size_t had = v.head.size();
        v.head.append(reinterpret_cast<const char*>(p), len);
        const size_t end = v.head.find("\r\n\r\n", had >= 3 ? had - 3 : 0);
        if (end == std::string::npos) {
          if (v.head.size() > kMaxHead) fail(v);
          continue;
        }
        v.head.resize(end + 4);
        if (!accept_head(v, ws)) {
          fail(v);
          continue;
        }
        v.answered = true;
        ++ready;
        const size_t used = end + 4 - had;
        p += used;
        len -= used;
        std::string().swap(v.head);
        if (len == 0) continue;
      }
      const uint64_t before = v.video + v.audio;
      v.bytes += len;
      if (!feed_body(v, p, len, t0)) fail(v);
      if (v.video + v.audio != before) last_media = now, any_media = true;
    }
    if (burst && !announced && now - last_sweep >= 1000) {
      last_sweep = now;
      for (Viewer& v : vs)
        if (v.start >= 0 && !v.answered && !v.done && now - t0 - v.start > kPlayTimeoutMs)
          fail(v);
    }
    if (!announced && ((!burst && ready + failed == n) ||
                       (burst && opened == n && ready + failed >= n))) {
      announced = true;
      if (burst) {
        printf("ready %d %d\n", ready, failed);
      } else {
        if (failed) {
          printf("failed %d\n", failed);
          return 1;
        }
        t0 = now_ms();
        for (Viewer& v : vs) v.first = v.last = v.first_video = -1, v.video = v.audio = v.bytes = 0;
        any_media = false;
        printf("ready %d\n", n);
      }
      fflush(stdout);
      last_media = now_ms();
    }
    if (announced && any_media && now - last_media > idle_s * 1000) break;
    if (announced && finished == n) break;  // every body ended or failed: nothing more will come
    if (now > give_up) break;
  }
  for (int i = 0; i < n; ++i) {
    const Viewer& v = vs[i];
    printf(
        "viewer %d bytes %llu video %llu audio %llu first_ms %lld last_ms %lld error %d start_ms "
        "%lld first_video_ms %lld\n",
        i, (unsigned long long)v.bytes, (unsigned long long)v.video, (unsigned long long)v.audio,
        (long long)v.first, (long long)v.last, v.error ? 1 : 0, (long long)v.start,
        (long long)v.first_video);
    close(v.fd);
  }
  return 0;
}
