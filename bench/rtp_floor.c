/* The UDP fan-out floor: the least any server can do to give N RTSP players one stream as RTP over
 * UDP. It reads FLV from stdin (ffmpeg -re ... -f flv -), packetises it once the way our server
 * does (H.264 as single NAL unit packets and FU-A fragments of at most 1460 payload bytes, the
 * parameter sets as one STAP-A ahead of every key frame, AAC one access unit per packet behind a
 * 4-byte AU header, the marker on a frame's last packet), and every BATCH_MS sends the batch's
 * datagrams to every player. No RTCP, no queue, no per-player state beyond its two addresses.
 *
 * A player is anything that sends DESCRIBE, SETUP (video), SETUP (audio) and PLAY on one TCP
 * connection, the SETUPs asking for client_port=P-(P+1) (bench/rtsp_viewers.cpp): it gets four
 * bare 200 answers and from then on every batch, video to its first port, audio to its second.
 *
 *   ffmpeg -re -i clip.flv -c copy -f flv - | rtp_floor PORT [BATCH_MS] [MODE]
 *
 * MODE, the system calls that carry a batch:
 *   gso        one unconnected socket; sendmmsg of up to 1024 messages over all players, each
 *              message naming its player; a frame's equal-sized fragments are one message the
 *              kernel cuts into datagrams (UDP_SEGMENT). The default.
 *   plain      the same without UDP_SEGMENT: one message per datagram.
 *   connected  one socket per player and track, connected to its port; one sendmmsg per socket
 *              of the same segmented messages, which then name no address (the route is the
 *              socket's, looked up once).
 * At the end (stdin closed) it prints to stderr the calls, messages and datagrams per second. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

enum {
  kPayload = 1460,      /* RTP payload bytes per packet, as our server's default */
  kMaxSegments = 64,    /* packets one segmented message may carry */
  kMaxSegBytes = 65000, /* and its payload bound */
  kMaxMsgs = 1024,      /* messages per sendmmsg (UIO_MAXIOV) */
  kMaxFd = 1 << 20,
};
enum { kGso, kPlain, kConnected };

typedef struct {
  unsigned char* p;
  size_t n, cap;
} buf;
static void reserve(buf* b, size_t more) {
  if (b->n + more > b->cap) b->p = realloc(b->p, b->cap = (b->n + more) * 2);
}
static void put(buf* b, const void* p, size_t n) {
  reserve(b, n), memcpy(b->p + b->n, p, n), b->n += n;
}
static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}

/* ---- one batch of packets, both tracks (0 video, 1 audio) */
typedef struct {
  size_t at;
  unsigned len;
  int track;
} packet;
static buf pk; /* every packet's bytes */
static packet* pkts;
static size_t npkts, cap_pkts;
static unsigned short seqs[2];

/* Appends an RTP header and room for `len` payload bytes; the payload pointer is valid until the
 * next call. */
static unsigned char* new_packet(int track, int marker, unsigned ts, size_t len) {
  if (npkts == cap_pkts) pkts = realloc(pkts, (cap_pkts = cap_pkts * 2 + 256) * sizeof *pkts);
  reserve(&pk, 12 + len);
  unsigned char* h = pk.p + pk.n;
  const unsigned short s = seqs[track]++;
  const unsigned ssrc = track ? 0x2a2a0002u : 0x2a2a0001u;
  h[0] = 0x80, h[1] = (unsigned char)((marker ? 0x80 : 0) | (track ? 97 : 96));
  h[2] = s >> 8, h[3] = s & 0xff;
  h[4] = ts >> 24, h[5] = ts >> 16, h[6] = ts >> 8, h[7] = ts;
  h[8] = ssrc >> 24, h[9] = ssrc >> 16, h[10] = ssrc >> 8, h[11] = ssrc;
  pkts[npkts++] = (packet){pk.n, (unsigned)(12 + len), track};
  pk.n += 12 + len;
  return h + 12;
}

static buf stap; /* the parameter sets as one STAP-A payload */
static int length_size = 4;

static void on_avc_config(const unsigned char* c, size_t n) {
  if (n < 7) return;
  length_size = (c[4] & 3) + 1;
  stap.n = 0;
  unsigned char nri = 0, head = 0;
  put(&stap, &head, 1);
  size_t at = 5;
  for (int kind = 0; kind < 2 && at < n; ++kind) {
    int count = kind == 0 ? c[at] & 0x1f : c[at];
    ++at;
    for (; count > 0 && at + 2 <= n; --count) {
      size_t len = (size_t)c[at] << 8 | c[at + 1];
      if (at + 2 + len > n || len == 0) return;
      put(&stap, c + at, 2 + len);
      if ((c[at + 2] & 0x60) > nri) nri = c[at + 2] & 0x60;
      at += 2 + len;
    }
  }
  stap.p[0] = nri | 24;
}

static void on_video(const unsigned char* d, size_t n, int key, unsigned ts) {
  if (key && stap.n > 1) memcpy(new_packet(0, 0, ts, stap.n), stap.p, stap.n);
  size_t at = 0;
  while (at + length_size <= n) {
    size_t len = 0;
    for (int i = 0; i < length_size; ++i) len = len << 8 | d[at + i];
    at += length_size;
    if (len == 0 || at + len > n) return;
    const unsigned char* nal = d + at;
    at += len;
    const int last = at + length_size > n;
    if (len <= kPayload) {
      memcpy(new_packet(0, last, ts, len), nal, len);
      continue;
    }
    for (size_t off = 1; off < len;) { /* FU-A */
      const size_t piece = len - off < kPayload - 2 ? len - off : kPayload - 2;
      const int start = off == 1, end = off + piece == len;
      unsigned char* p = new_packet(0, end && last, ts, 2 + piece);
      p[0] = (nal[0] & 0xe0) | 28;
      p[1] = (start ? 0x80 : 0) | (end ? 0x40 : 0) | (nal[0] & 0x1f);
      memcpy(p + 2, nal + off, piece);
      off += piece;
    }
  }
}

static void on_audio(const unsigned char* d, size_t n, unsigned ts) {
  if (n == 0 || n + 4 > kPayload) return;
  unsigned char* p = new_packet(1, 1, ts, 4 + n);
  p[0] = 0, p[1] = 0x10, p[2] = (unsigned char)(n >> 5), p[3] = (unsigned char)(n << 3);
  memcpy(p + 4, d, n);
}

/* One FLV tag. */
static void on_tag(const unsigned char* t, size_t size) {
  const unsigned ms = (unsigned)t[7] << 24 | t[4] << 16 | t[5] << 8 | t[6];
  const unsigned char* d = t + 11;
  if (t[0] == 9 && size >= 5 && (d[0] & 0x0f) == 7) {
    const int cts = (int)((unsigned)(d[2] << 16 | d[3] << 8 | d[4]) << 8) >> 8;
    if (d[1] == 0)
      on_avc_config(d + 5, size - 5);
    else if (d[1] == 1)
      on_video(d + 5, size - 5, (d[0] >> 4) == 1, (ms + cts) * 90u);
  } else if (t[0] == 8 && size >= 2 && (d[0] >> 4) == 10 && d[1] == 1) {
    on_audio(d + 2, size - 2, ms * 44u);
  }
}

/* ---- players */
typedef struct {
  int fd;
  struct sockaddr_in to[2];
  int sock[2];
} player;
static player* players;
static size_t nplayers, cap_players;
static int slot[kMaxFd]; /* a connection's place in players + 1, 0 when it does not play */
static buf req[kMaxFd];  /* requests of connections not yet playing */

static void drop_player(int fd) {
  const int i = slot[fd] - 1;
  if (i < 0) return;
  for (int t = 0; t < 2; ++t)
    if (players[i].sock[t] >= 0) close(players[i].sock[t]);
  players[i] = players[--nplayers];
  slot[players[i].fd] = i + 1;
  slot[fd] = 0;
}

/* The player's request, once its PLAY has come: 0 to wait for more, 1 playing, -1 refused. */
static int on_request(int fd, buf* r, int mode) {
  put(r, "", 1), --r->n; /* a terminating zero for the searches */
  const char* play = strstr((char*)r->p, "PLAY ");
  if (!play || !strstr(play, "\r\n\r\n")) return r->n > 8192 ? -1 : 0;
  const char* at = (char*)r->p;
  player p = {.fd = fd, .sock = {-1, -1}};
  for (int t = 0; t < 2; ++t) {
    at = strstr(at, "client_port=");
    if (!at) return -1;
    at += 12;
    p.to[t] = (struct sockaddr_in){.sin_family = AF_INET, .sin_port = htons(atoi(at))};
    p.to[t].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (mode == kConnected) {
      p.sock[t] = socket(AF_INET, SOCK_DGRAM, 0);
      if (p.sock[t] < 0 || connect(p.sock[t], (struct sockaddr*)&p.to[t], sizeof p.to[t]))
        return -1;
    }
  }
  static const char kOk[] =
      "RTSP/1.0 200 OK\r\n\r\nRTSP/1.0 200 OK\r\n\r\n"
      "RTSP/1.0 200 OK\r\n\r\nRTSP/1.0 200 OK\r\n\r\n";
  if (write(fd, kOk, sizeof kOk - 1) != sizeof kOk - 1) return -1;
  free(r->p), *r = (buf){0};
  if (nplayers == cap_players)
    players = realloc(players, (cap_players = cap_players * 2 + 64) * sizeof *players);
  players[nplayers++] = p;
  slot[fd] = (int)nplayers;
  return 1;
}

/* ---- sending */
static unsigned long long calls, messages, datagrams;

static void send_all(int fd, struct mmsghdr* m, unsigned n) {
  for (unsigned done = 0; done < n;) {
    const int r = sendmmsg(fd, m + done, n - done, 0);
    ++calls;
    if (r > 0)
      done += (unsigned)r;
    else if (errno != EINTR)
      ++done; /* a player gone: skip its message */
  }
}

/* The batch's messages per track, built once for every player: iovecs over the packets, each
 * message a group of equal-sized packets (the last may be shorter) or one packet. */
typedef struct {
  char b[CMSG_SPACE(sizeof(unsigned short))];
} control;
static struct iovec* iovs;
static struct mmsghdr* tmpl[2];
static control* ctls;
static unsigned ntmpl[2], ndgrams[2];
static size_t cap_iovs, cap_tmpl;

static void build(int segment) {
  if (cap_iovs < npkts) {
    iovs = realloc(iovs, (cap_iovs = npkts * 2) * sizeof *iovs);
    ctls = realloc(ctls, cap_iovs * sizeof *ctls);
  }
  if (cap_tmpl < npkts) {
    cap_tmpl = npkts * 2;
    for (int t = 0; t < 2; ++t) tmpl[t] = realloc(tmpl[t], cap_tmpl * sizeof **tmpl);
  }
  size_t k = 0, c = 0;
  for (int t = 0; t < 2; ++t) {
    ntmpl[t] = ndgrams[t] = 0;
    for (size_t i = 0; i < npkts;) {
      if (pkts[i].track != t) {
        ++i;
        continue;
      }
      const size_t first = k;
      const unsigned size = pkts[i].len;
      size_t bytes = 0, j = i;
      for (; j < npkts; ++j) {
        if (pkts[j].track != t) continue;
        if (k > first && (!segment || pkts[j].len > size || k - first == kMaxSegments ||
                          bytes + pkts[j].len > kMaxSegBytes || iovs[k - 1].iov_len < size))
          break;
        iovs[k++] = (struct iovec){pk.p + pkts[j].at, pkts[j].len};
        bytes += pkts[j].len;
      }
      i = j;
      struct mmsghdr* m = &tmpl[t][ntmpl[t]++];
      memset(m, 0, sizeof *m);
      m->msg_hdr.msg_iov = &iovs[first];
      m->msg_hdr.msg_iovlen = k - first;
      ndgrams[t] += (unsigned)(k - first);
      if (k - first > 1) {
        control* cb = &ctls[c++];
        memset(cb, 0, sizeof *cb);
        m->msg_hdr.msg_control = cb->b;
        m->msg_hdr.msg_controllen = sizeof cb->b;
        struct cmsghdr* cm = CMSG_FIRSTHDR(&m->msg_hdr);
        cm->cmsg_level = SOL_UDP, cm->cmsg_type = UDP_SEGMENT;
        cm->cmsg_len = CMSG_LEN(sizeof(unsigned short));
        const unsigned short seg = (unsigned short)size;
        memcpy(CMSG_DATA(cm), &seg, sizeof seg);
      }
    }
  }
}

static void send_batch(int us, int mode) {
  if (npkts == 0 || nplayers == 0) return;
  build(mode != kPlain);
  if (mode == kConnected) {
    for (size_t v = 0; v < nplayers; ++v)
      for (int t = 0; t < 2; ++t)
        if (ntmpl[t]) send_all(players[v].sock[t], tmpl[t], ntmpl[t]);
  } else {
    static struct mmsghdr out[kMaxMsgs];
    unsigned n = 0;
    for (size_t v = 0; v < nplayers; ++v)
      for (int t = 0; t < 2; ++t)
        for (unsigned g = 0; g < ntmpl[t]; ++g) {
          out[n] = tmpl[t][g];
          out[n].msg_hdr.msg_name = &players[v].to[t];
          out[n].msg_hdr.msg_namelen = sizeof players[v].to[t];
          if (++n == kMaxMsgs) send_all(us, out, n), n = 0;
        }
    if (n) send_all(us, out, n);
  }
  messages += (unsigned long long)nplayers * (ntmpl[0] + ntmpl[1]);
  datagrams += (unsigned long long)nplayers * (ndgrams[0] + ndgrams[1]);
}

int main(int argc, char** argv) {
  if (argc < 2)
    return fprintf(stderr, "usage: rtp_floor PORT [BATCH_MS] [gso|plain|connected]\n"), 2;
  const int batch_ms = argc > 2 ? atoi(argv[2]) : 350;
  const char* m = argc > 3 ? argv[3] : "gso";
  const int mode = !strcmp(m, "plain") ? kPlain : !strcmp(m, "connected") ? kConnected : kGso;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, SOMAXCONN)) return perror("listen"), 1;
  const int us = socket(AF_INET, SOCK_DGRAM, 0);
  fcntl(0, F_SETFL, O_NONBLOCK);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  ev.data.fd = 0;
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  buf in = {0};
  int skipped = 0;
  const long long start = now_ms();
  long long due = start + batch_ms;
  for (;;) {
    int n = epoll_wait(ep, evs, 256, (int)(due > now_ms() ? due - now_ms() : 0));
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          if (c >= kMaxFd) {
            close(c);
            continue;
          }
          ev.data.fd = c, req[c].n = 0;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
      } else if (fd == 0) {
        unsigned char tmp[65536];
        ssize_t r;
        while ((r = read(0, tmp, sizeof tmp)) > 0) put(&in, tmp, (size_t)r);
        if (r == 0) { /* the stream ended */
          const double s = (now_ms() - start) / 1000.0;
          fprintf(stderr, "rtp_floor %s: %.0f calls/s, %.0f messages/s, %.0f datagrams/s\n", m,
                  calls / s, messages / s, datagrams / s);
          return 0;
        }
        size_t at = 0;
        if (!skipped) {
          if (in.n < 13) continue;
          at = 13, skipped = 1; /* the file header */
        }
        while (in.n - at >= 15) {
          const unsigned char* t = in.p + at;
          const size_t size = (size_t)t[1] << 16 | t[2] << 8 | t[3];
          if (in.n - at < 11 + size + 4) break;
          on_tag(t, size);
          at += 11 + size + 4;
        }
        memmove(in.p, in.p + at, in.n - at), in.n -= at;
      } else {
        unsigned char tmp[4096];
        ssize_t r = read(fd, tmp, sizeof tmp);
        if (r == 0 || (r < 0 && errno != EAGAIN)) {
          drop_player(fd), close(fd);
        } else if (r > 0 && !slot[fd]) {
          buf* q = &req[fd];
          put(q, tmp, (size_t)r);
          if (on_request(fd, q, mode) < 0) close(fd);
        }
      }
    }
    if (now_ms() < due) continue;
    due += batch_ms;
    send_batch(us, mode);
    pk.n = 0, npkts = 0;
  }
}
