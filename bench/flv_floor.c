/* The fan-out floor: the least any server can do to give N viewers one FLV stream over HTTP. It
 * reads FLV from stdin (ffmpeg -re ... -f flv -), frames every tag as one HTTP chunk into one
 * shared batch, and every BATCH_MS writes the batch to each viewer with one writev; a viewer
 * that joined starts at the batch's first key frame, after the stream's sequence headers. No
 * protocol state, no per-viewer copy, no queue: a viewer whose socket is full is dropped.
 *
 *   ffmpeg -re -i clip.flv -c copy -f flv - | flv_floor PORT [BATCH_MS]
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

typedef struct { char* p; size_t n, cap; } buf;
static void put(buf* b, const void* p, size_t n) {
  if (b->n + n > b->cap) b->p = realloc(b->p, b->cap = (b->n + n) * 2);
  memcpy(b->p + b->n, p, n), b->n += n;
}
static long long now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000LL + t.tv_nsec / 1000000;
}
/* One tag as one chunk. */
static void put_chunk(buf* b, const unsigned char* tag, size_t n) {
  char line[16];
  put(b, line, snprintf(line, sizeof line, "%zx\r\n", n)), put(b, tag, n), put(b, "\r\n", 2);
}

enum { kMaxFd = 1 << 20 };
static char state[kMaxFd]; /* 0 none, 1 asked (waits for its answer), 2 waits for a key, 3 fed */

int main(int argc, char** argv) {
  if (argc < 2) return fprintf(stderr, "usage: flv_floor PORT [BATCH_MS]\n"), 2;
  const int batch_ms = argc > 2 ? atoi(argv[2]) : 350;
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, SOMAXCONN)) return perror("listen"), 1;
  fcntl(0, F_SETFL, O_NONBLOCK);
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  ev.data.fd = 0;
  epoll_ctl(ep, EPOLL_CTL_ADD, 0, &ev);
  static const char kHead[] =
      "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nTransfer-Encoding: chunked\r\n\r\n"
      "d\r\nFLV\x01\x05\0\0\0\x09\0\0\0\0\r\n";
  buf in = {0}, heads[3] = {{0}}, batch = {0}; /* heads: metadata, audio and video headers */
  size_t key_at = (size_t)-1, skipped = 0;
  long long due = now_ms() + batch_ms;
  int maxfd = 0;
  for (;;) {
    int n = epoll_wait(ep, evs, 256, (int)(due > now_ms() ? due - now_ms() : 0));
    for (int i = 0; i < n; ++i) {
      int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK)) >= 0 && c < kMaxFd) {
          ev.data.fd = c, state[c] = 1, maxfd = c > maxfd ? c : maxfd;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
      } else if (fd == 0) {
        char tmp[65536];
        ssize_t r;
        while ((r = read(0, tmp, sizeof tmp)) > 0) put(&in, tmp, r);
        if (r == 0) return 0; /* the stream ended */
        unsigned char* p = (unsigned char*)in.p;
        size_t at = skipped ? 0 : 13; /* the file header */
        if (!skipped && in.n < 13) continue;
        skipped = 1;
        while (in.n - at >= 11) {
          size_t size = p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3], whole = 11 + size + 4;
          if (in.n - at < whole) break;
          const unsigned char* t = p + at;
          int type = t[0], seq = (type == 8 && size > 1 && t[12] == 0) ||
                                 (type == 9 && size > 1 && t[12] == 0) || type == 18;
          if (seq) {
            buf* h = &heads[type == 18 ? 0 : type == 8 ? 1 : 2];
            h->n = 0, put_chunk(h, t, whole);
          } else {
            if (type == 9 && (t[11] >> 4) == 1 && key_at == (size_t)-1) key_at = batch.n;
            put_chunk(&batch, t, whole);
          }
          at += whole;
        }
        memmove(in.p, in.p + at, in.n - at), in.n -= at;
      } else {
        char tmp[4096]; /* the request, or the viewer's end */
        ssize_t r = read(fd, tmp, sizeof tmp);
        if (r == 0 || (r < 0 && errno != EAGAIN)) close(fd), state[fd] = 0;
        else if (r > 0 && state[fd] == 1) {
          struct iovec v[4] = {{(void*)kHead, sizeof kHead - 1}, {heads[0].p, heads[0].n},
                               {heads[1].p, heads[1].n}, {heads[2].p, heads[2].n}};
          writev(fd, v, 4), state[fd] = 2;
        }
      }
    }
    if (now_ms() < due) continue;
    due += batch_ms;
    for (int fd = 0; fd <= maxfd; ++fd) { /* one writev per viewer per batch */
      const int joins = state[fd] == 2 && key_at != (size_t)-1;
      if (!joins && state[fd] != 3) continue;
      const size_t from = joins ? key_at : 0;
      struct iovec v = {batch.p + from, batch.n - from};
      state[fd] = 3;
      if (v.iov_len && writev(fd, &v, 1) != (ssize_t)v.iov_len) close(fd), state[fd] = 0;
    }
    batch.n = 0, key_at = (size_t)-1;
  }
}
