// The shared log of a stream's viewers over real socket pairs: what each viewer reads is whole
// units in the publisher's order, from the frame it started at, whichever way its bytes went (the
// flush's direct write, a partial write finished by its own coroutine, a viewer that cannot be
// written directly); slow viewers resume at a key frame; every reference goes home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hub/viewer_log.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "unit/net/net_test_util.h"

namespace {

// Head: type, 4-byte length; tail: 'T'.
class TestFraming : public LogFraming {
 public:
  bool frame(uint8_t type, uint64_t, size_t len, uint8_t* head, size_t& head_len, uint8_t* tail,
             size_t& tail_len) const override {
    if (len > 0xFFFFFF) return false;
    head[0] = type;
    head[1] = static_cast<uint8_t>(len >> 24);
    head[2] = static_cast<uint8_t>(len >> 16);
    head[3] = static_cast<uint8_t>(len >> 8);
    head[4] = static_cast<uint8_t>(len);
    head_len = 5;
    tail[0] = 'T';
    tail_len = 1;
    return true;
  }
};

// The ids of the units in a byte stream (a unit's id is its body's first byte); false when a unit
// is broken.
bool units(const std::string& in, std::vector<int>& ids, std::string& rest) {
  size_t at = 0;
  while (in.size() - at >= 5) {
    const size_t len = (static_cast<uint8_t>(in[at + 1]) << 24) |
                       (static_cast<uint8_t>(in[at + 2]) << 16) |
                       (static_cast<uint8_t>(in[at + 3]) << 8) | static_cast<uint8_t>(in[at + 4]);
    if (in.size() - at < 5 + len + 1) break;
    if (len == 0 || in[at + 5 + len] != 'T') return false;
    ids.push_back(static_cast<uint8_t>(in[at + 5]));
    at += 5 + len + 1;
  }
  rest = in.substr(at);
  return true;
}

struct Viewer : LogViewer {
  int fds[2] = {-1, -1};
  bool direct = true;
  int wakes = 0;
  int drops = 0;
  int fails = 0;
  size_t took = 0;
  std::string received;

  explicit Viewer(int sndbuf = 0) {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    if (sndbuf > 0) {
      setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
      setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &sndbuf, sizeof(sndbuf));
    }
  }
  ~Viewer() override {
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  int direct_fd() override { return direct ? fds[0] : -1; }
  void wake() override { ++wakes; }
  void wrote(size_t n) override { took += n; }
  void failed(int) override { ++fails; }
  void dropped() override { ++drops; }

  void drain() {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fds[1], buf, sizeof(buf));
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  }
  // What its own coroutine does when woken: blocking writes up to the last flush.
  void catch_up(ViewerLog& log) {
    for (int guard = 0; guard < 10000; ++guard) {
      std::vector<iovec> iov;
      const size_t n = log.gather(this, iov, 64 * 1024);
      if (n == 0) return;
      std::string flat;
      for (const iovec& v : iov) flat.append(static_cast<const char*>(v.iov_base), v.iov_len);
      received.append(flat);  // as if written whole to the peer
      log.advance(this, n);
    }
  }
  std::vector<int> ids() {
    drain();
    std::vector<int> out;
    std::string rest;
    EXPECT_TRUE(units(received, out, rest));
    EXPECT_TRUE(rest.empty()) << "a unit is cut: " << rest.size() << " bytes left";
    return out;
  }
};

// The publisher's bodies, from a pool of their own; each keeps the maker's reference until the
// Bodies go, so a log that lets go of one twice takes it below that.
struct Bodies {
  Bodies() = default;
  Bodies(const Bodies&) = delete;
  Bodies& operator=(const Bodies&) = delete;
  ~Bodies() {
    for (SharedBuffer* b : all) b->release();
    pool->retire();
  }
  SharedBufferPool* pool = new SharedBufferPool();
  std::vector<SharedBuffer*> all;
  SharedBuffer* make(int id, uint8_t type, size_t size) {
    SharedBuffer* b = pool->make(0);
    all.push_back(b);
    std::string body(size, static_cast<char>(id));
    b->append(body.data(), body.size());
    b->set_type_id(type);
    b->msg_timestamp = static_cast<uint64_t>(id) * 40;
    return b;
  }
  // References the log holds.
  int held() const {
    int n = 0;
    for (const SharedBuffer* b : all) n += static_cast<int>(b->ref_count()) - 1;
    return n;
  }
  // Bodies back to the maker's reference alone: let go of by the log, once.
  int released() const {
    int n = 0;
    for (const SharedBuffer* b : all) n += b->ref_count() == 1;
    return n;
  }
};

constexpr uint8_t kAudio = 8;
constexpr uint8_t kVideo = 9;

// A stream of `n` messages: a key frame every `gop` video frames, one audio frame after each video
// frame (ids from 1). Returns whether message i is a key frame.
struct Msg {
  int id;
  uint8_t type;
  size_t size;
  bool key;
};
std::vector<Msg> stream(int n, int gop, size_t video_size, bool audio, size_t audio_size = 300) {
  std::vector<Msg> out;
  int id = 1;
  for (int v = 0; static_cast<int>(out.size()) < n; ++v) {
    out.push_back(Msg{id++, kVideo, video_size, v % gop == 0});
    if (audio && static_cast<int>(out.size()) < n)
      out.push_back(Msg{id++, kAudio, audio_size, false});
  }
  return out;
}

// What a viewer that fell behind received (`got`, message ids) climbs, and every jump in it lands
// on a key frame (`key_of[id]`); `gaps` counts the jumps.
void expect_resumes_at_keys(const std::vector<int>& got, const std::vector<bool>& key_of,
                            size_t* gaps) {
  ASSERT_FALSE(got.empty());
  *gaps = 0;
  for (size_t i = 1; i < got.size(); ++i) {
    ASSERT_GT(got[i], got[i - 1]);
    if (got[i] != got[i - 1] + 1) {
      ++*gaps;
      EXPECT_TRUE(key_of[got[i]]) << "resumed at " << got[i];
    }
  }
}

TEST(ViewerLog, ViewersGetWholeUnitsInOrderFromTheirStart) {
  struct Case {
    const char* name;
    int start_at;     // index of the message the viewer starts at
    bool direct;      // can be written by the flush
    int sndbuf;       // small socket buffer: partial writes
    int flush_every;  // messages per flush
    size_t video_size;
  };
  const Case cases[] = {
      {"caught up from the first frame", 0, true, 0, 1, 1000},
      {"joins mid-batch", 5, true, 0, 4, 1000},
      {"not directly writable (TLS)", 2, false, 0, 3, 1000},
      {"partial writes finished by its coroutine", 0, true, 4096, 6, 20000},
      {"large batches past the gather limit", 0, true, 0, 700, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bodies bodies;
    TestFraming framing;
    // The large batch has more bodies than one write takes.
    std::vector<Msg> msgs =
        stream(40 + (c.flush_every > 40 ? 700 : 0), 5, c.video_size, true, c.video_size);
    {
      ViewerLog log(framing);
      Viewer first;  // always caught up, started at the first message
      Viewer v(c.sndbuf);
      v.direct = c.direct;
      log.add(&first);
      log.add(&v);
      int since = 0;
      std::vector<int> want_first, want_v;
      for (size_t i = 0; i < msgs.size(); ++i) {
        const Msg& m = msgs[i];
        ASSERT_TRUE(log.append(bodies.make(m.id, m.type, m.size), m.key));
        if (i == 0) {
          ASSERT_TRUE(log.start(&first));
        }
        if (static_cast<int>(i) == c.start_at) {
          ASSERT_TRUE(log.start(&v));
        }
        // A body carries its id in one byte.
        want_first.push_back(m.id & 0xFF);
        if (static_cast<int>(i) >= c.start_at) want_v.push_back(m.id & 0xFF);
        if (++since >= c.flush_every || i + 1 == msgs.size()) {
          since = 0;
          log.flush(64 << 20);
          first.drain();
          v.drain();
          // Woken or not, their coroutines run now and then.
          first.catch_up(log);
          v.catch_up(log);
        }
      }
      log.flush(64 << 20);
      first.drain();
      v.drain();
      first.catch_up(log);
      v.catch_up(log);
      EXPECT_EQ(want_first, first.ids());
      EXPECT_EQ(want_v, v.ids());
      EXPECT_EQ(0, first.drops + v.drops + first.fails + v.fails);
      if (!c.direct) {
        EXPECT_GT(v.wakes, 0);
      }
      // Everything written: the next flush lets every entry go.
      log.flush(64 << 20);
      EXPECT_EQ(0u, log.entries());
    }
    EXPECT_EQ(0, bodies.held());
    EXPECT_EQ(static_cast<int>(msgs.size()), bodies.released());
  }
}

// A viewer that joins between two flushes starts at the key frame inside the batch. The flush
// writes it with the others: left to its own coroutine it would be written only after the flush
// had gone through every other viewer.
TEST(ViewerLog, AViewerThatJoinsInsideABatchIsWrittenByTheFlush) {
  struct Case {
    const char* name;
    int sndbuf;  // small: the flush writes part, its coroutine the rest
    size_t size;
  };
  const Case cases[] = {{"the whole rest of the batch", 0, 1000},
                        {"a part, the rest by its coroutine", 4096, 20000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bodies bodies;
    TestFraming framing;
    ViewerLog log(framing);
    Viewer first;
    Viewer joiner(c.sndbuf);
    log.add(&first);
    log.add(&joiner);
    const std::vector<Msg> msgs = stream(10, 2, c.size, true, c.size);  // keys: ids 1, 5, 9
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(log.append(bodies.make(i + 1, msgs[i].type, c.size), msgs[i].key));
      if (i == 0) {
        ASSERT_TRUE(log.start(&first));
      }
    }
    log.flush(64 << 20);
    for (int i = 2; i < 6; ++i) {
      ASSERT_TRUE(log.append(bodies.make(i + 1, msgs[i].type, c.size), msgs[i].key));
      if (msgs[i].key) {
        ASSERT_TRUE(log.start(&joiner));  // the newest: the key frame
      }
    }
    log.flush(64 << 20);
    joiner.drain();
    EXPECT_FALSE(joiner.received.empty());
    if (c.sndbuf == 0) {
      EXPECT_EQ(0, joiner.wakes);
      EXPECT_EQ(0u, log.behind(&joiner));
    }
    joiner.catch_up(log);
    EXPECT_EQ((std::vector<int>{5, 6}), joiner.ids());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 5, 6}), first.ids());
  }
}

TEST(ViewerLog, SlowViewerResumesAtAKeyFrame) {
  struct Case {
    const char* name;
    bool audio;
    bool video;
  };
  const Case cases[] = {
      {"audio and video", true, true}, {"video only", false, true}, {"audio only", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bodies bodies;
    TestFraming framing;
    ViewerLog log(framing);
    Viewer fast;
    Viewer slow;  // its coroutine gets a turn now and then, and writes a little
    slow.direct = false;
    log.add(&fast);
    log.add(&slow);
    const size_t cap = 64 * 1024;
    std::vector<Msg> msgs;
    if (c.video) {
      msgs = stream(200, 10, 3000, c.audio);
    } else {
      for (int i = 1; i <= 200; ++i) msgs.push_back(Msg{i, kAudio, 3000, true});
    }
    std::vector<bool> key_of(1000, false);
    for (size_t i = 0; i < msgs.size(); ++i) {
      const Msg& m = msgs[i];
      key_of[m.id] = m.key;
      ASSERT_TRUE(log.append(bodies.make(m.id, m.type, m.size), m.key));
      if (i == 0) {
        log.start(&fast);
        log.start(&slow);
      }
      log.flush(cap);
      fast.drain();
      if (i % 25 == 0) {
        std::vector<iovec> iov;
        const size_t n = log.gather(&slow, iov, 4096);
        for (const iovec& v : iov)
          slow.received.append(static_cast<const char*>(v.iov_base), v.iov_len);
        log.advance(&slow, n);
      }
    }
    EXPECT_GT(slow.drops, 0);
    // The log held no more than the cap for the slow viewer.
    EXPECT_LE(log.behind(&slow), cap);
    // Now it reads again: what it gets after the gap starts at a key frame and runs in order.
    for (int round = 0; round < 50; ++round) {
      slow.drain();
      slow.catch_up(log);
    }
    for (int i = 201; i <= 230; ++i) {
      const bool key = c.video ? (i % 20 == 1) : true;
      key_of[i] = key;
      log.append(bodies.make(i, kVideo, 100), key || !c.video);
      log.flush(cap);
      slow.drain();
      slow.catch_up(log);
    }
    const std::vector<int> got = slow.ids();
    size_t gap = 0;
    ASSERT_NO_FATAL_FAILURE(expect_resumes_at_keys(got, key_of, &gap));
    EXPECT_GE(gap, 1u);
    EXPECT_EQ(230, got.back());
    EXPECT_EQ(230, fast.ids().back());
  }
}

// A viewer that has taken everything up to the last flush is not behind, however much came in
// since: a write that ends while the next batch is still gathering (larger than the cap under
// load) must not cost it a jump to a key frame.
TEST(ViewerLog, OnlyWhatWasFlushedCountsAgainstTheCap) {
  Bodies bodies;
  TestFraming framing;
  ViewerLog log(framing);
  Viewer v;
  v.direct = false;  // its first entry goes out by its own coroutine
  log.add(&v);
  const size_t cap = 16 * 1024;
  int id = 1;
  ASSERT_TRUE(log.append(bodies.make(id++, kVideo, 1000), true));
  log.start(&v);
  log.flush(cap);
  std::vector<iovec> iov;
  const size_t n = log.gather(&v, iov, 64 * 1024);
  ASSERT_GT(n, 0u);
  for (const iovec& one : iov)
    v.received.append(static_cast<const char*>(one.iov_base), one.iov_len);
  // While that write is on its way, the next batch grows past the cap; then the write ends.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(log.append(bodies.make(id++, kVideo, 1000), false));
  log.advance(&v, n);
  EXPECT_EQ(0, v.drops);
  // The next flush writes that batch to it at once, as to any viewer at the flush point.
  v.direct = true;
  log.flush(cap);
  std::vector<int> want;
  for (int i = 1; i < id; ++i) want.push_back(i);
  EXPECT_EQ(want, v.ids());
  EXPECT_EQ(0, v.drops);
}

TEST(ViewerLog, WriteInFlightPinsItsEntriesAndReferencesGoHome) {
  Bodies bodies;
  TestFraming framing;
  {
    ViewerLog log(framing);
    Viewer v;
    v.direct = false;
    log.add(&v);
    log.append(bodies.make(1, kVideo, 500), true);
    log.start(&v);
    log.append(bodies.make(2, kVideo, 500), false);
    log.flush(1 << 20);
    std::vector<iovec> iov;
    const size_t n = log.gather(&v, iov, 1 << 20);
    ASSERT_EQ(2u * (5 + 500 + 1), n);
    // While it writes, later flushes trim nothing it reads and never move it.
    for (int i = 3; i < 50; ++i) {
      log.append(bodies.make(i, kVideo, 500), false);
      log.flush(600);
    }
    EXPECT_EQ(0, v.drops);
    EXPECT_EQ(1, static_cast<uint8_t>(static_cast<const char*>(iov[1].iov_base)[0]));
    log.advance(&v, n);
    log.flush(600);  // now it is over the cap, and not writing: it waits for a key frame
    EXPECT_EQ(1, v.drops);
    EXPECT_EQ(0u, log.entries());
    // A viewer that leaves with entries behind it holds nothing.
    Viewer w;
    log.add(&w);
    log.append(bodies.make(60, kVideo, 500), true);
    log.start(&w);
    w.direct = false;
    log.flush(1 << 20);
    EXPECT_EQ(1u, log.entries());
    log.remove(&w);
    log.remove(&v);
    log.flush(1 << 20);
    EXPECT_EQ(0u, log.entries());
    log.append(bodies.make(61, kVideo, 500), true);
  }
  EXPECT_EQ(0, bodies.held());
}

TEST(ViewerLog, AClosedPeerFailsTheDirectWrite) {
  Bodies bodies;
  TestFraming framing;
  ViewerLog log(framing);
  Viewer v;
  close(v.fds[1]);
  v.fds[1] = -1;
  log.add(&v);
  log.append(bodies.make(1, kVideo, 100), true);
  log.start(&v);
  log.flush(1 << 20);
  EXPECT_EQ(1, v.fails);
}

// A flush over many viewers gives the thread away every kYieldEvery direct writes, and what runs
// meanwhile may change the list: a viewer that left is never touched again (ASan sees it), one
// that joined is not written a batch it did not start in, and every other viewer still gets the
// whole batch, directly or, if the change moved it past the loop, from its own coroutine.
TEST(ViewerLog, AFlushYieldsBetweenViewersAndMeetsTheListAsItIsThen) {
  Bodies bodies;
  TestFraming framing;
  ViewerLog log(framing);
  constexpr size_t kViewers = 2 * ViewerLog::kYieldEvery + 7;
  std::vector<std::unique_ptr<Viewer>> viewers;
  for (size_t i = 0; i < kViewers; ++i) {
    viewers.emplace_back(new Viewer());
    log.add(viewers.back().get());
  }
  log.append(bodies.make(1, kVideo, 2000), true);
  for (auto& v : viewers) ASSERT_TRUE(log.start(v.get()));
  log.append(bodies.make(2, kAudio, 300), false);

  int yields = 0;
  Viewer* gone = viewers.back().get();  // in the part of the list the loop has not reached
  std::unique_ptr<Viewer> joined(new Viewer());
  log.set_yield([&]() {
    if (++yields != 1) return;
    log.remove(gone);
    viewers.pop_back();  // deleted: the flush must not touch it
    log.add(joined.get());
  });
  log.flush(1 << 20);
  EXPECT_EQ(2, yields);
  EXPECT_EQ(0u, joined->took);
  for (auto& v : viewers) {
    v->catch_up(log);  // its own coroutine, when the change moved it past the loop
    EXPECT_EQ((std::vector<int>{1, 2}), v->ids());
  }
}

}  // namespace

// ---- a viewer's own coroutine writing from the log (write_from_log), over a peer that stops
// reading: the log must not grow behind it, and what it gets once it reads again is whole units.

namespace writer {

struct Coroutine {
  ViewerLog* log = nullptr;
  Viewer* v = nullptr;
  st_netfd_t fd = nullptr;
  LogTlsSend tls_send;
  bool tls = false;
  bool halt = false;
  bool ended = false;
  int err = 0;
};

void* run(void* arg) {
  auto* c = static_cast<Coroutine*>(arg);
  while (!c->halt) {
    // As a session does: not writable by the flush while its own write goes on.
    c->v->direct = false;
    const LogWrite w =
        write_from_log(*c->log, c->v, c->fd, c->tls ? &c->tls_send : nullptr, 256 * 1024);
    c->v->direct = !c->tls;
    if (w.err != 0) {
      c->err = w.err;
      break;
    }
    if (w.bytes == 0) st_usleep(1000);
  }
  c->ended = true;
  return nullptr;
}

}  // namespace writer

TEST(ViewerLog, AViewerThatStopsReadingHoldsNeitherTheLogNorMoreThanOneMessage) {
  nettest::st_env();
  struct Case {
    const char* name;
    bool tls;  // its bytes pass its own coroutine as one flattened string
  };
  const Case cases[] = {{"plain socket", false}, {"TLS", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bodies bodies;
    TestFraming framing;
    {
      ViewerLog log(framing);
      Viewer fast;
      Viewer stuck(4096);
      log.add(&fast);
      log.add(&stuck);
      writer::Coroutine co;
      co.log = &log;
      co.v = &stuck;
      co.fd = st_netfd_open_socket(stuck.fds[0]);
      ASSERT_NE(nullptr, co.fd);
      co.tls = c.tls;
      bool reading = false;
      // A TLS channel that takes nothing while its peer does not read.
      co.tls_send = [&reading](st_netfd_t fd, std::string& bytes) {
        while (!reading) st_usleep(1000);
        return st_write(fd, bytes.data(), bytes.size(), ST_UTIME_NO_TIMEOUT) ==
                       static_cast<ssize_t>(bytes.size())
                   ? 0
                   : -1;
      };
      stuck.direct = !c.tls;
      st_thread_t t = st_thread_create(writer::run, &co, 1, 0);
      ASSERT_NE(nullptr, t);
      const size_t cap = 128 * 1024;
      const size_t frame = 20000;
      // A body carries its id in one byte: ids stay below 256.
      std::vector<Msg> msgs = stream(200, 10, frame, true);
      std::vector<bool> key_of(msgs.size() + 100, false);
      size_t most = 0;
      for (size_t i = 0; i < msgs.size(); ++i) {
        const Msg& m = msgs[i];
        key_of[m.id] = m.key;
        ASSERT_TRUE(log.append(bodies.make(m.id, m.type, m.size), m.key));
        if (i == 0) {
          ASSERT_TRUE(log.start(&fast));
          ASSERT_TRUE(log.start(&stuck));
        }
        log.flush(cap);
        fast.drain();
        st_usleep(0);  // the stuck viewer's coroutine runs (and waits on its socket)
        most = std::max(most, log.entries());
      }
      // The log held about the cap (a video and an audio message per frame), never the stream:
      // 200 messages went by.
      EXPECT_LT(most, 2 * (cap / frame) + 12) << "entries held at most";
      EXPECT_GT(stuck.drops, 0);
      EXPECT_FALSE(co.ended);
      // It reads again: whole units in order, and after its gap a key frame.
      reading = true;
      for (int i = 0; i < 200; ++i) {
        stuck.drain();
        st_usleep(1000);
      }
      const int next = msgs.back().id + 1;
      for (int id = next; id < next + 40; ++id) {
        key_of[id] = id % 20 == 0;
        log.append(bodies.make(id, kVideo, 1000), key_of[id]);
        log.flush(cap);
        for (int k = 0; k < 5; ++k) {
          stuck.drain();
          fast.drain();
          st_usleep(1000);
        }
      }
      ASSERT_TRUE(nettest::wait_until([&] {
        stuck.drain();
        return log.behind(&stuck) == 0 && stuck.received.size() > 0;
      }));
      co.halt = true;
      ASSERT_TRUE(nettest::wait_until([&] { return co.ended; }));
      EXPECT_EQ(0, co.err);
      const std::vector<int> got = stuck.ids();
      size_t gaps = 0;
      ASSERT_NO_FATAL_FAILURE(expect_resumes_at_keys(got, key_of, &gaps));
      EXPECT_GE(gaps, 1u);
      EXPECT_EQ(next + 39, got.back());
      EXPECT_EQ(next + 39, fast.ids().back());
      st_netfd_free(co.fd);
      log.remove(&stuck);
      log.remove(&fast);
    }
    EXPECT_EQ(0, bodies.held());
  }
}
