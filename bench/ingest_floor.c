/* The ingest floor: the least any server can do, on one core, to take N publishers and keep their
 * streams on disk as HLS and DASH. Each publisher is a TCP connection carrying FLV (ffmpeg -re -i
 * clip.flv -c copy -f flv tcp://127.0.0.1:PORT), so the bytes arrive at the publisher's rate as
 * they would over RTMP; the floor reads them (one read per readiness, into the stream's own
 * buffer), finds the tags, and writes what the packagers write, in the same pattern of files:
 *
 *   <DIR>/s<K>/<n>.ts       every tag's payload as MPEG-TS would carry it (a 14-byte PES header,
 *                           then 188-byte packets for every 184 bytes), cut at the first key
 *                           frame HLS_MS after the segment's start
 *   <DIR>/s<K>/<t>.m4v/.m4a the video and the audio payloads, cut at the first key frame DASH_MS
 *                           after the segment's start, each closed with a fragment header sized
 *                           by its sample count (8 + 16 bytes a sample)
 *   <DIR>/s<K>/init.m4v/.m4a written once
 *   live.m3u8, live.mpd     rewritten at every cut of their kind, aside and renamed
 *
 * with one segment deleted for each one made once KEEP are on disk. A segment's file is open for
 * its life and written in appends of CHUNK_KIB (and at its cut). The bytes are not valid media
 * (no muxing is done): only the system calls, the copies into the page cache and the file
 * system's work are the servers'. That is the floor a packager's CPU is read against.
 *
 *   ingest_floor [--rtmp] [--gather USEC] PORT DIR [CHUNK_KIB] [HLS_MS] [DASH_MS] [KEEP]
 *
 * With --rtmp ahead of PORT the publishers speak RTMP (ffmpeg -re -i clip.flv -c copy -f flv
 * rtmp://127.0.0.1:PORT/live/NAME), as they do to a server: the encoder writes each chunk's
 * header and body as they come, so the kernel carries many more, smaller segments than FLV over
 * TCP does, and each read finds less. The floor then does an RTMP server's least: the handshake
 * (S1 answered with no digest, which a publishing client does not check), one canned answer each
 * to connect, createStream and publish, and the chunks joined into messages in the stream's own
 * buffer; the audio and video messages go on as the tags above.
 *
 * With --gather the floor's loop gathers arrivals as our server's event loop does: woken less than
 * USEC microseconds ago, it takes what is ready without sleeping, and when nothing is, sleeps out
 * the rest of the period before it waits as before. Without it every arrival may cost a wake of
 * its own, which a server that gathers does not pay: the floor would then cost more in the
 * kernel than the server whose cost it bounds.
 *
 * At SIGINT or SIGTERM, and when the last publisher has gone, it prints to stderr its reads,
 * writes, files and bytes per second since the first publisher came. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

enum {
  kMaxFd = 1 << 16,
  kReadRoom = 64 * 1024, /* free room offered to every read */
  kMaxTag = 4 << 20,     /* a tag past this ends the publisher: no frame of a camera is as large */
  kChunkStreams = 8,     /* RTMP chunk streams a publisher may use (ffmpeg uses ids 2 - 6) */
  kHandshake = 1536,
};
static int rtmp; /* --rtmp: publishers speak RTMP, not FLV over TCP */
static long gather_us; /* --gather: the period a wake gathers, 0 for none */

typedef struct {
  unsigned char* p;
  size_t n, cap;
} buf;
static void reserve(buf* b, size_t more) {
  if (b->n + more > b->cap) {
    size_t cap = (b->n + more) * 2;
    unsigned char* p = realloc(b->p, cap);
    if (!p) perror("realloc"), exit(1);
    b->p = p, b->cap = cap;
  }
}
static long long now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}
static long long now_ms(void) { return now_us() / 1000; }

static size_t chunk = 64 * 1024;
static unsigned hls_ms = 5000, dash_ms = 4000, keep = 8;
static int root = -1; /* DIR */
static unsigned long long reads, read_bytes, writes, written, files_made, lists, unlinks;
static long long first_ms;

/* One output file being made: open for its life, written in appends of `chunk`. */
typedef struct {
  int fd;
  buf pend;
  unsigned samples;
} out;

static void flush(out* o) {
  for (size_t at = 0; at < o->pend.n;) {
    ssize_t w = write(o->fd, o->pend.p + at, o->pend.n - at);
    ++writes;
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      perror("write"), exit(1);
    }
    at += (size_t)w, written += (size_t)w;
  }
  o->pend.n = 0;
}

static void out_open(out* o, int dir, const char* name) {
  o->fd = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (o->fd < 0) perror(name), exit(1);
  o->samples = 0;
  ++files_made;
}

static void out_append(out* o, const void* p, size_t n, size_t padded) {
  reserve(&o->pend, padded);
  memcpy(o->pend.p + o->pend.n, p, n);
  memset(o->pend.p + o->pend.n + n, 0, padded - n);
  o->pend.n += padded;
  ++o->samples;
  if (o->pend.n >= chunk) flush(o);
}

static void out_close(out* o, size_t trailer) {
  if (o->fd < 0) return;
  if (trailer) { /* the fragment's header, sized by what it holds */
    reserve(&o->pend, trailer);
    memset(o->pend.p + o->pend.n, 0, trailer);
    o->pend.n += trailer;
  }
  flush(o);
  close(o->fd);
  o->fd = -1;
}

/* A small file written aside and renamed over the one players read. */
static void write_list(int dir, const char* name, size_t size) {
  static char text[8192];
  char tmp[64];
  snprintf(tmp, sizeof tmp, "%s.tmp", name);
  memset(text, '#', size < sizeof text ? size : sizeof text);
  out o = {.fd = -1};
  out_open(&o, dir, tmp);
  out_append(&o, text, size < sizeof text ? size : sizeof text,
             size < sizeof text ? size : sizeof text);
  out_close(&o, 0);
  if (renameat(dir, tmp, dir, name)) perror("rename"), exit(1);
  ++lists;
}

static void drop(int dir, const char* name) {
  if (unlinkat(dir, name, 0) == 0) ++unlinks;
}

/* ---- one publisher */
typedef struct {
  int used, dir, hls_open, dash_open, header_done;
  unsigned index;
  buf in;
  out ts, m4v, m4a;
  unsigned hls_seq, hls_start, dash_start;
  unsigned dash_times[64]; /* the DASH segments' start times on disk, oldest first */
  unsigned dash_count;
  /* RTMP: 0 before C0+C1 came, 1 waiting for C2, 2 chunks */
  int phase;
  unsigned in_chunk;
  struct chunk_stream {
    unsigned id, ts, delta, len, type, ext;
    buf msg; /* 11 bytes of an FLV tag header, then the message's body as its chunks come */
  } cs[kChunkStreams];
} stream;
static stream streams[kMaxFd];
static unsigned next_index, live;

static void hls_cut(stream* s, unsigned ms) {
  char name[64];
  if (s->hls_open) {
    out_close(&s->ts, 0);
    write_list(s->dir, "live.m3u8", 96 + 3 * 32);
    if (s->hls_seq >= keep) {
      snprintf(name, sizeof name, "%u.ts", s->hls_seq - keep);
      drop(s->dir, name);
    }
    ++s->hls_seq;
  }
  snprintf(name, sizeof name, "%u.ts", s->hls_seq);
  out_open(&s->ts, s->dir, name);
  s->hls_open = 1, s->hls_start = ms;
}

static void dash_cut(stream* s, unsigned ms) {
  char name[64];
  if (s->dash_open) {
    out_close(&s->m4v, 8 + 16 * (size_t)s->m4v.samples + 100);
    out_close(&s->m4a, 8 + 16 * (size_t)s->m4a.samples + 100);
    write_list(s->dir, "live.mpd", 1200 + 2 * keep * 24);
    if (s->dash_count == keep) {
      const unsigned t = s->dash_times[0];
      memmove(s->dash_times, s->dash_times + 1, (keep - 1) * sizeof *s->dash_times);
      --s->dash_count;
      snprintf(name, sizeof name, "%u.m4v", t), drop(s->dir, name);
      snprintf(name, sizeof name, "%u.m4a", t), drop(s->dir, name);
    }
  } else {
    out init = {.fd = -1};
    static const unsigned char zero[700];
    out_open(&init, s->dir, "init.m4v"), out_append(&init, zero, 700, 700), out_close(&init, 0);
    out_open(&init, s->dir, "init.m4a"), out_append(&init, zero, 600, 600), out_close(&init, 0);
  }
  s->dash_times[s->dash_count++] = ms;
  snprintf(name, sizeof name, "%u.m4v", ms), out_open(&s->m4v, s->dir, name);
  snprintf(name, sizeof name, "%u.m4a", ms), out_open(&s->m4a, s->dir, name);
  s->dash_open = 1, s->dash_start = ms;
}

/* MPEG-TS bytes of a payload: a PES header, then 184 payload bytes in every 188-byte packet. */
static size_t ts_size(size_t n) { return (n + 14 + 183) / 184 * 188; }

static void on_tag(stream* s, const unsigned char* t, size_t size) {
  const unsigned ms = (unsigned)t[7] << 24 | t[4] << 16 | t[5] << 8 | t[6];
  const unsigned char* d = t + 11;
  if (t[0] == 9 && size >= 5 && (d[0] & 0x0f) == 7 && d[1] == 1) {
    const int key = (d[0] >> 4) == 1;
    if (key && (!s->hls_open || ms - s->hls_start >= hls_ms)) hls_cut(s, ms);
    if (key && (!s->dash_open || ms - s->dash_start >= dash_ms)) dash_cut(s, ms);
    if (s->hls_open) out_append(&s->ts, d + 5, size - 5, ts_size(size - 5));
    if (s->dash_open) out_append(&s->m4v, d + 5, size - 5, size - 5);
  } else if (t[0] == 8 && size >= 2 && d[1] == 1) {
    if (s->hls_open) out_append(&s->ts, d + 2, size - 2, ts_size(size - 2));
    if (s->dash_open) out_append(&s->m4a, d + 2, size - 2, size - 2);
  }
}

static void report(const char* why) {
  const double sec = first_ms ? (now_ms() - first_ms) / 1000.0 : 0;
  if (sec <= 0) return;
  fprintf(stderr,
          "ingest_floor (%s): %.0f reads/s (%.2f MiB/s), %.0f writes/s (%.2f MiB/s), %.0f files "
          "made/s, %.0f lists/s, %.0f deletes/s over %.0f s\n",
          why, reads / sec, read_bytes / sec / 1048576.0, writes / sec, written / sec / 1048576.0,
          files_made / sec, lists / sec, unlinks / sec, sec);
}

static void end_stream(int fd) {
  stream* s = &streams[fd];
  if (s->hls_open) out_close(&s->ts, 0), write_list(s->dir, "live.m3u8", 96 + 3 * 32);
  if (s->dash_open) {
    out_close(&s->m4v, 8 + 16 * (size_t)s->m4v.samples + 100);
    out_close(&s->m4a, 8 + 16 * (size_t)s->m4a.samples + 100);
    write_list(s->dir, "live.mpd", 1200 + 2 * keep * 24);
  }
  if (s->dir >= 0) close(s->dir);
  free(s->in.p), free(s->ts.pend.p), free(s->m4v.pend.p), free(s->m4a.pend.p);
  for (int i = 0; i < kChunkStreams; ++i) free(s->cs[i].msg.p);
  memset(s, 0, sizeof *s);
  close(fd);
  if (--live == 0) report("every publisher gone");
}

/* ---- RTMP: the handshake, three canned answers, chunks joined into messages */
static int send_all(int fd, const void* p, size_t n) {
  for (size_t at = 0; at < n;) {
    ssize_t w = write(fd, (const char*)p + at, n - at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1; /* a publisher that does not take a few hundred bytes is gone */
    at += (size_t)w;
  }
  return 0;
}

static unsigned char* amf_str(unsigned char* p, const char* v) {
  const size_t n = strlen(v);
  *p++ = 2, *p++ = (unsigned char)(n >> 8), *p++ = (unsigned char)n;
  return (unsigned char*)memcpy(p, v, n) + n;
}
static unsigned char* amf_num(unsigned char* p, double v) {
  unsigned long long b;
  memcpy(&b, &v, 8);
  *p++ = 0;
  for (int i = 7; i >= 0; --i) *p++ = (unsigned char)(b >> (8 * i));
  return p;
}
static unsigned char* amf_prop(unsigned char* p, const char* k, const char* v) {
  const size_t n = strlen(k);
  *p++ = (unsigned char)(n >> 8), *p++ = (unsigned char)n;
  return amf_str((unsigned char*)memcpy(p, k, n) + n, v);
}

/* One command message on chunk stream 3, in one chunk (the answers are far below 4096 bytes, the
 * chunk size announced first). */
static int send_command(int fd, unsigned stream_id, const unsigned char* body, size_t n) {
  unsigned char h[12] = {3, 0, 0, 0, (unsigned char)(n >> 16), (unsigned char)(n >> 8),
                         (unsigned char)n, 20, (unsigned char)stream_id, 0, 0, 0};
  return send_all(fd, h, 12) || send_all(fd, body, n) ? -1 : 0;
}

/* The transaction id of a command: the number behind its name. */
static double command_txn(const unsigned char* b, size_t n, size_t name_len) {
  unsigned long long v = 0;
  double d = 0;
  if (n < 3 + name_len + 9 || b[3 + name_len] != 0) return 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | b[4 + name_len + i];
  memcpy(&d, &v, 8);
  return d;
}

static int on_command(int fd, const unsigned char* b, size_t n) {
  unsigned char out[512], *p = out;
  if (n < 3 || b[0] != 2) return 0;
  const size_t len = (size_t)b[1] << 8 | b[2];
  if (n < 3 + len) return 0;
  const char* name = (const char*)b + 3;
  const double txn = command_txn(b, n, len);
  if (len == 7 && !memcmp(name, "connect", 7)) {
    static const unsigned char chunk_size[16] = {2, 0, 0, 0, 0, 0, 4, 1, 0, 0, 0, 0, 0, 0, 16, 0};
    if (send_all(fd, chunk_size, sizeof chunk_size)) return -1;
    p = amf_num(amf_str(p, "_result"), txn);
    *p++ = 3, p = amf_prop(p, "fmsVer", "FMS/3,0,1,123"), *p++ = 0, *p++ = 0, *p++ = 9;
    *p++ = 3, p = amf_prop(p, "level", "status");
    p = amf_prop(p, "code", "NetConnection.Connect.Success"), *p++ = 0, *p++ = 0, *p++ = 9;
    return send_command(fd, 0, out, (size_t)(p - out));
  }
  if (len == 12 && !memcmp(name, "createStream", 12)) {
    p = amf_num(amf_str(p, "_result"), txn);
    *p++ = 5, p = amf_num(p, 1);
    return send_command(fd, 0, out, (size_t)(p - out));
  }
  if (len == 7 && !memcmp(name, "publish", 7)) {
    p = amf_num(amf_str(p, "onStatus"), 0);
    *p++ = 5, *p++ = 3, p = amf_prop(p, "level", "status");
    p = amf_prop(p, "code", "NetStream.Publish.Start");
    p = amf_prop(p, "description", "publishing"), *p++ = 0, *p++ = 0, *p++ = 9;
    return send_command(fd, 1, out, (size_t)(p - out));
  }
  return 0;
}

/* A whole message: audio and video go on as FLV tags, commands get their answer. */
static int on_message(stream* s, int fd, struct chunk_stream* c) {
  unsigned char* t = c->msg.p;
  const size_t size = c->msg.n - 11;
  if (c->type == 1 && size >= 4) {
    s->in_chunk = ((unsigned)t[11] << 24 | t[12] << 16 | t[13] << 8 | t[14]) & 0x7fffffff;
    if (s->in_chunk == 0 || s->in_chunk > (1u << 24)) return -1;
  } else if (c->type == 20) {
    if (on_command(fd, t + 11, size)) return -1;
  } else if (c->type == 8 || c->type == 9) {
    t[0] = (unsigned char)c->type, t[1] = (unsigned char)(size >> 16);
    t[2] = (unsigned char)(size >> 8), t[3] = (unsigned char)size;
    t[4] = (unsigned char)(c->ts >> 16), t[5] = (unsigned char)(c->ts >> 8);
    t[6] = (unsigned char)c->ts, t[7] = (unsigned char)(c->ts >> 24);
    on_tag(s, t, size);
  }
  c->msg.n = 0;
  return 0;
}

/* The chunks in s->in from `at` on: returns where the first incomplete one starts, or -1. */
static long on_chunks(stream* s, int fd, size_t at) {
  for (;;) {
    const unsigned char* p = s->in.p + at;
    const size_t have = s->in.n - at;
    if (have < 1) return (long)at;
    const unsigned fmt = p[0] >> 6;
    unsigned id = p[0] & 0x3f;
    size_t h = 1;
    if (id == 0) {
      if (have < 2) return (long)at;
      id = 64 + p[1], h = 2;
    } else if (id == 1) {
      if (have < 3) return (long)at;
      id = 64 + p[1] + 256u * p[2], h = 3;
    }
    struct chunk_stream* c = NULL;
    for (int i = 0; i < kChunkStreams && !c; ++i)
      if (s->cs[i].id == id) c = &s->cs[i];
    for (int i = 0; i < kChunkStreams && !c; ++i)
      if (s->cs[i].id == 0) c = &s->cs[i], c->id = id;
    if (!c) return -1;
    static const size_t kHeader[4] = {11, 7, 3, 0};
    if (have < h + kHeader[fmt]) return (long)at;
    const unsigned char* m = p + h;
    unsigned ts = c->ext ? 0xffffff : 0, len = c->len, type = c->type;
    if (fmt <= 2) ts = (unsigned)m[0] << 16 | m[1] << 8 | m[2];
    if (fmt <= 1) len = (unsigned)m[3] << 16 | m[4] << 8 | m[5], type = m[6];
    h += kHeader[fmt];
    const int ext = ts == 0xffffff;
    if (ext) {
      if (have < h + 4) return (long)at;
      ts = (unsigned)p[h] << 24 | p[h + 1] << 16 | p[h + 2] << 8 | p[h + 3];
      h += 4;
    }
    if (fmt <= 2) c->ext = (unsigned)ext;
    if (len > kMaxTag) return -1;
    const int starts = c->msg.n == 0;
    const size_t want = starts ? len : len - (c->msg.n - 11);
    const size_t body = want < s->in_chunk ? want : s->in_chunk;
    if (have < h + body) return (long)at;
    if (starts) {
      if (fmt == 0) c->ts = ts;
      else if (fmt <= 2) c->delta = ts, c->ts += ts;
      else c->ts += c->delta;
      c->len = len, c->type = type;
      reserve(&c->msg, 11 + (size_t)len);
      c->msg.n = 11;
    }
    memcpy(c->msg.p + c->msg.n, p + h, body);
    c->msg.n += body;
    at += h + body;
    if (c->msg.n - 11 == c->len && on_message(s, fd, c)) return -1;
  }
}

static int rtmp_in(stream* s, int fd) {
  size_t at = 0;
  if (s->phase == 0) {
    if (s->in.n < 1 + kHandshake) return 0;
    static unsigned char s0s1[1 + kHandshake];
    s0s1[0] = 3;
    if (send_all(fd, s0s1, sizeof s0s1) || send_all(fd, s->in.p + 1, kHandshake)) return -1;
    at = 1 + kHandshake, s->phase = 1, s->in_chunk = 128;
  }
  if (s->phase == 1) {
    if (s->in.n - at < kHandshake) goto keep;
    at += kHandshake, s->phase = 2;
  }
  {
    const long next = on_chunks(s, fd, at);
    if (next < 0) return -1;
    at = (size_t)next;
  }
keep:
  memmove(s->in.p, s->in.p + at, s->in.n - at), s->in.n -= at;
  return 0;
}

/* Reads what has arrived; returns -1 when the publisher is gone or sent what is no FLV. */
static int on_readable(int fd) {
  stream* s = &streams[fd];
  reserve(&s->in, kReadRoom);
  ssize_t r = read(fd, s->in.p + s->in.n, s->in.cap - s->in.n);
  ++reads;
  if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return -1;
  if (r < 0) return 0;
  read_bytes += (size_t)r, s->in.n += (size_t)r;
  if (rtmp) return rtmp_in(s, fd);
  size_t at = 0;
  if (!s->header_done) {
    if (s->in.n < 13) return 0;
    if (memcmp(s->in.p, "FLV", 3)) return -1;
    at = 13, s->header_done = 1;
  }
  while (s->in.n - at >= 11) {
    const unsigned char* t = s->in.p + at;
    const size_t size = (size_t)t[1] << 16 | t[2] << 8 | t[3];
    if (size > kMaxTag) return -1;
    if (s->in.n - at < 11 + size + 4) break;
    on_tag(s, t, size);
    at += 11 + size + 4;
  }
  memmove(s->in.p, s->in.p + at, s->in.n - at), s->in.n -= at;
  return 0;
}

static volatile sig_atomic_t stop;
static void on_signal(int sig) { (void)sig, stop = 1; }

int main(int argc, char** argv) {
  if (argc > 1 && !strcmp(argv[1], "--rtmp")) rtmp = 1, --argc, ++argv;
  if (argc > 2 && !strcmp(argv[1], "--gather")) gather_us = atol(argv[2]), argc -= 2, argv += 2;
  if (argc < 3 || gather_us < 0 || gather_us >= 1000000)
    return fprintf(stderr, "usage: ingest_floor [--rtmp] [--gather USEC] PORT DIR [CHUNK_KIB] "
                           "[HLS_MS] [DASH_MS] [KEEP]\n"),
           2;
  if (argc > 3) chunk = (size_t)atoi(argv[3]) * 1024;
  if (argc > 4) hls_ms = (unsigned)atoi(argv[4]);
  if (argc > 5) dash_ms = (unsigned)atoi(argv[5]);
  if (argc > 6) keep = (unsigned)atoi(argv[6]);
  if (chunk == 0 || keep == 0 || keep > 64) return fprintf(stderr, "bad CHUNK_KIB or KEEP\n"), 2;
  mkdir(argv[2], 0755);
  root = open(argv[2], O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  if (root < 0) return perror(argv[2]), 1;
  signal(SIGINT, on_signal), signal(SIGTERM, on_signal), signal(SIGPIPE, SIG_IGN);
  int ls = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[1]))};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, (struct sockaddr*)&a, sizeof a) || listen(ls, SOMAXCONN)) return perror("listen"), 1;
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = ls}, evs[256];
  epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
  long long woke = 0;
  while (!stop) {
    int n = -1;
    if (gather_us) {
      const long long since = now_us() - woke;
      if (since < gather_us) {
        n = epoll_wait(ep, evs, 256, 0);
        if (n == 0) {
          const struct timespec rest = {0, (long)(gather_us - since) * 1000};
          nanosleep(&rest, NULL);
          n = epoll_wait(ep, evs, 256, 0);
        }
        if (n == 0) n = -1;
      }
    }
    if (n < 0 && !stop) n = epoll_wait(ep, evs, 256, -1);
    if (gather_us) woke = now_us();
    for (int i = 0; i < n; ++i) {
      const int fd = evs[i].data.fd;
      if (fd == ls) {
        int c;
        while ((c = accept4(ls, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0) {
          char name[32];
          if (c >= kMaxFd) {
            close(c);
            continue;
          }
          stream* s = &streams[c];
          memset(s, 0, sizeof *s);
          s->used = 1, s->index = next_index++;
          s->ts.fd = s->m4v.fd = s->m4a.fd = -1;
          snprintf(name, sizeof name, "s%u", s->index);
          mkdirat(root, name, 0755);
          s->dir = openat(root, name, O_DIRECTORY | O_RDONLY | O_CLOEXEC);
          if (s->dir < 0) return perror(name), 1;
          if (!first_ms) first_ms = now_ms();
          ++live;
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
        }
      } else if (streams[fd].used && on_readable(fd) < 0) {
        end_stream(fd);
      }
    }
  }
  report("stopped");
  return 0;
}
