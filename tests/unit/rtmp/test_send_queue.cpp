// The send side: chunk lists built once (pack mode 1) or per receiver (pack mode 2), the timestamp
// rules of per-receiver headers, the queue's shrink and key-frame rules, and draining the queue
// through a real socket, including messages that need more entries than one gather write takes.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "rtmp/chunk_header.h"
#include "pacing/batch_pace.h"
#include "unit/rtmp/engine_test_util.h"
#include "unit/pacing/batch_pace_load.h"

using namespace enginetest;

namespace {

// A media buffer from `pool` holding `body`, as the hub marks it.
SharedBuffer* media(RTMPParse& pool, uint8_t type, uint64_t ts, const std::string& body) {
  SharedBuffer* b = pool.get_shared_cache(body.size());
  EXPECT_NE(b, nullptr);
  EXPECT_TRUE(b->append(body.data(), body.size()));
  b->msg_timestamp = ts;
  b->set_type_id(type);
  b->buffer_kind = SharedBuffer::kKindMedia;
  return b;
}

// `body` (a video tag body) with another composition offset, as a late joiner may get it.
std::string recomposed(std::string body, int32_t cts) {
  const uint32_t bits = static_cast<uint32_t>(cts);
  body[2] = static_cast<char>(bits >> 16);
  body[3] = static_cast<char>(bits >> 8);
  body[4] = static_cast<char>(bits);
  return body;
}

std::string gather(const rtmp_iovec& list) {
  std::string s;
  for (uint32_t i = 0; i < list.count; ++i) {
    s.append(static_cast<const char*>(list.iovs[i].iov_base), list.iovs[i].iov_len);
  }
  return s;
}

}  // namespace

TEST(PackMode1, SharedChunkListLayout) {
  nettest::st_env();
  RecordingParser pool;
  const uint32_t C = 128;
  struct Row {
    size_t len;
    uint64_t ts;
    uint32_t entries;
    size_t header;
  } rows[] = {
      {0, 0, 2, 11},
      {C, 0, 3, 11},
      {C + 1, 0, 5, 11},
      // Extended timestamp: a 15-byte header and 4 bytes after every continuation byte.
      {C + 1, 0xFFFFFF, 6, 15},
  };
  for (const Row& r : rows) {
    SharedBuffer* b = media(pool, 9, r.ts, pattern(r.len));
    buildSend1(*b, C, 1);
    EXPECT_EQ(b->chunk_count, r.entries) << r.len;
    EXPECT_EQ(b->chunk_iovs[1].iov_len, r.header);
    EXPECT_EQ(b->basic_hdr, 0x04);
    // Whatever its layout, the list is a chunk stream any reader understands.
    std::string wire;
    buildData(*b, wire);
    RecordingParser reader;
    reader.feed(wire);
    ASSERT_EQ(reader.got.size(), 1u);
    EXPECT_EQ(reader.got[0], (Got{4, 9, 1, r.ts, pattern(r.len)}));
    pool.put_shared_cache(b);
  }
}

// Per-receiver headers must let the receiver rebuild every timestamp exactly: format 3 only for a
// repeated delta, format 0 when the clock goes backwards, extended fields when needed.
TEST(PackMode2, HeaderFormatsFollowWhatTheReceiverWasSent) {
  nettest::st_env();
  RecordingParser pool, receiver;
  struct Step {
    uint8_t type;
    uint64_t ts;
    size_t len;
    int fmt;
  } steps[] = {
      {9, 1000, 50, 0},  // first message on the chunk stream
      {9, 1040, 50, 2},  // same length, new delta
      {9, 1080, 50, 3},  // the delta repeats
      {9, 1100, 50, 2},  // same length, the delta changes
      {9, 1120, 60, 1},  // another length
      {8, 1121, 10, 0},  // audio has a chunk stream of its own
      {8, 1144, 10, 2},
      {9, 1090, 60, 0},  // backwards: a delta cannot say that
      {9, 1090, 60, 2},  // delta 0 after a format 0 at 1090 (whose implied delta is 1090)
      {9, 1090, 60, 3},
      {9, 0x1200000, 60, 2},  // extended delta
      {9, 0x1200000 + 33, 300, 1},
  };
  std::string wire;
  std::vector<Got> want;
  rtmp_iovec list;
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(n++);
    SharedBuffer* b = media(pool, s.type, s.ts, pattern(s.len, n));
    buildSend2(*b, 128, 1, &receiver, list, b->msg_timestamp);
    EXPECT_EQ(*static_cast<uint8_t*>(list.iovs[0].iov_base) >> 6, s.fmt);
    receiver.update_timestamp(b, b->msg_timestamp, false);
    wire += gather(list);
    want.push_back({s.type == 8 ? 6u : 7u, s.type, 1, s.ts, pattern(s.len, n)});
    pool.put_shared_cache(b);
  }
  RecordingParser reader;
  reader.feed(wire);
  EXPECT_EQ(reader.got, want);
}

TEST(PackMode2, AnotherCompositionOffsetIsTheReceiversOwnWhateverTheChunkSize) {
  nettest::st_env();
  // Chunks shorter than the tag header cut it: each piece of it is still the receiver's own.
  struct Row {
    uint32_t chunk;
    const char* head;  // frame type/codec and packet type
    int32_t cts;
    bool recomposed;  // only H.264 and H.265 pictures carry an offset
  } rows[] = {
      {128, "\x27\x01", 66, true},  {128, "\x17\x01", -33, true}, {5, "\x27\x01", 0x7FFFFF, true},
      {2, "\x27\x01", 40, true},    {3, "\x27\x01", 40, true},    {6, "\x27\x01", 40, true},
      {128, "\x17\x00", 40, false}, {128, "\x22\x01", 40, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.chunk << " " << r.cts);
    RecordingParser pool, receiver, reader;
    const std::string body = std::string(r.head, 2) + pattern(300, r.chunk);
    SharedBuffer* b = media(pool, 9, 1000, body);
    rtmp_iovec list;
    buildSend2(*b, r.chunk, 1, &receiver, list, 990, &r.cts);
    ASSERT_TRUE(reader.set_in_chunk_size(r.chunk));
    reader.feed(gather(list));
    const std::string want = r.recomposed ? recomposed(body, r.cts) : body;
    EXPECT_EQ(reader.got, (std::vector<Got>{{7u, 9, 1, 990, want}}));
    // The shared body itself is untouched.
    EXPECT_EQ(body, std::string(reinterpret_cast<const char*>(b->data()), b->size()));
    pool.put_shared_cache(b);
  }
}

TEST(PackMode2, PrebuiltHeadersOnTheMediaChunkStreamsCount) {
  nettest::st_env();
  // A sequence header queued as our own message on chunk stream 7 resets what the receiver holds
  // there, so the next frame's delta must start from it.
  RecordingParser pool, receiver;
  rtmp_iovec list;
  SharedBuffer* before = media(pool, 9, 1000, "frame");
  buildSend2(*before, 128, 1, &receiver, list, before->msg_timestamp);
  receiver.update_timestamp(before, before->msg_timestamp, false);
  std::string wire = gather(list);
  receiver.put_rtmp(9, 1, "seqhdr", 5000, 7);
  SharedBuffer* hdr = receiver.send_queue.front();
  receiver.update_timestamp(hdr, hdr->msg_timestamp, false);
  wire += hdr->prebuilt_chunks;
  SharedBuffer* frame = media(pool, 9, 5040, "frame");
  buildSend2(*frame, 128, 1, &receiver, list, frame->msg_timestamp);
  wire += gather(list);
  RecordingParser reader;
  reader.feed(wire);
  ASSERT_EQ(reader.got.size(), 3u);
  EXPECT_EQ(reader.got[1].ts, 5000u);
  EXPECT_EQ(reader.got[2].ts, 5040u);
  pool.put_shared_cache(before);
  pool.put_shared_cache(frame);
}

TEST(SendQueue, ShrinkThenWaitForKeyFrame) {
  nettest::st_env();
  ConfigGuard guard;
  RTMPConfig::mShrinkSize = 4;
  RecordingParser pool, player;
  auto offer = [&](uint8_t type, uint8_t first_byte, bool& force) {
    SharedBuffer* b = media(pool, type, 0, std::string(1, static_cast<char>(first_byte)) + "data");
    force = false;
    const bool queued = player.put_shared_buffer(b, force);
    if (!queued) pool.put_shared_cache(b);
    return queued;
  };
  bool force = false;
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(offer(9, 0x27, force));
  EXPECT_FALSE(offer(9, 0x27, force)) << "the queue is full";
  EXPECT_TRUE(force) << "a full queue asks for a flush";
  EXPECT_EQ(player.send_queue.size(), 4u);
  // Drain it as a send would; after the drop only a key frame is taken.
  player.del_shared_buffer();
  EXPECT_FALSE(offer(9, 0x27, force)) << "inter frame while waiting";
  EXPECT_FALSE(offer(8, 0xAF, force)) << "audio while waiting";
  EXPECT_FALSE(offer(8, 0x1F, force)) << "an audio byte that looks like a key frame";
  EXPECT_TRUE(offer(9, 0x17, force)) << "key frame ends the wait";
  EXPECT_TRUE(offer(8, 0xAF, force));
  // Our own messages are never refused, only after close.
  for (int i = 0; i < 6; ++i) player.put_rtmp(20, 0, "cmd", 0, 3);
  EXPECT_EQ(player.send_queue.size(), 8u);
  player.queue_closed = true;
  EXPECT_FALSE(offer(9, 0x17, force));
  player.free_data();
  EXPECT_EQ(pool.buffer_pool().lent(), 0u) << "every frame went home to its pool";
}

TEST(SendQueue, DelAndFreeReleaseToTheirPools) {
  nettest::st_env();
  RecordingParser pool, player;
  bool force = false;
  player.put_rtmp(20, 0, "one", 0, 3);
  ASSERT_TRUE(player.put_shared_buffer(media(pool, 9, 0, "\x17v"), force));
  player.put_rtmp(20, 0, "two", 0, 3);
  EXPECT_EQ(pool.buffer_pool().lent(), 1u);
  player.del_shared_buffer();
  EXPECT_EQ(pool.buffer_pool().lent(), 0u) << "the dropped frame went home to its own pool";
  EXPECT_EQ(pool.buffer_pool().small_spares(), 1u);
  ASSERT_EQ(player.send_queue.size(), 2u);
  EXPECT_EQ(player.buffer_pool().lent(), 2u) << "the player's own messages stay";
  EXPECT_NE(player.send_queue[0]->prebuilt_chunks.find("one"), std::string::npos);
  EXPECT_NE(player.send_queue[1]->prebuilt_chunks.find("two"), std::string::npos);
  ASSERT_TRUE(player.put_shared_buffer(media(pool, 9, 0, "\x17w"), force));
  player.free_data();
  EXPECT_TRUE(player.send_queue.empty());
  EXPECT_EQ(pool.buffer_pool().lent(), 0u);
  EXPECT_EQ(player.buffer_pool().lent(), 0u);
  EXPECT_EQ(player.buffer_pool().small_spares(), 2u);
}

// Everything queued reaches the peer in order, by reference, through the gather path, in both pack
// modes; a key frame that needs thousands of entries goes out in slices.
TEST(SendQueue, DrainsThroughTheSocketInOrder) {
  nettest::st_env();
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ConfigGuard guard;
    RTMPConfig::mPackMode = static_cast<int16_t>(mode);
    RTMPConfig::mOutChunkSize = 128;

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    st_netfd_t out = st_netfd_open_socket(fds[0]);
    st_netfd_t in = st_netfd_open_socket(fds[1]);

    RecordingParser publisher, player;
    ASSERT_TRUE(player.set_out_chunk_size(128));
    std::vector<Got> want;
    const uint32_t media_cs = mode == 1 ? 4 : 0;
    bool force = false;
    player.put_rtmp(20, 0, "connect-reply", 0, 3);
    want.push_back({3, 20, 0, 0, "connect-reply"});
    uint64_t ts = 0;
    for (int i = 0; i < 40; ++i) {
      const bool big = i == 20;
      const std::string body = (big ? std::string("\x17\x01", 2) : std::string("\x27\x01", 2)) +
                               pattern(big ? 300000 : 100 + i, i);
      SharedBuffer* b = media(publisher, 9, ts, body);
      if (mode == 1) buildSend1(*b, RTMPConfig::mOutChunkSize, 1);
      ASSERT_TRUE(player.put_shared_buffer(b, force));
      if (i == 0) {
        // A late joiner's cache, squeezed toward the live edge: its own header with the new
        // time (on the player's chunk stream in either mode), the shared body.
        player.restamp(b, 100 + i, b->composition_time());
        want.push_back({7u, 9, 1, 100u + i, body});
      } else if (i < 3) {
        // A picture squeezed with another composition offset (a B-frame's, negative too): its
        // tag header is the player's own, the rest of the body still shared.
        const int32_t cts = i == 1 ? 33 : -2;
        player.restamp(b, 100 + i, cts);
        want.push_back({7u, 9, 1, 100u + i, recomposed(body, cts)});
      } else {
        want.push_back({media_cs ? media_cs : 7u, 9, 1, ts, body});
      }
      ts += 40;
    }
    player.put_rtmp(18, 1, "meta", 0, 5);
    want.push_back({5, 18, 1, 0, "meta"});

    RecordingParser reader;
    ASSERT_TRUE(reader.set_in_chunk_size(128));
    bool reading = true;
    struct Ctx {
      st_netfd_t in;
      RecordingParser* reader;
      size_t want;
      bool* reading;
    } ctx{in, &reader, want.size(), &reading};
    st_thread_t t = st_thread_create(
        [](void* arg) -> void* {
          auto* c = static_cast<Ctx*>(arg);
          char buf[16384];
          while (c->reader->got.size() < c->want) {
            const ssize_t n = st_read(c->in, buf, sizeof(buf), 5 * 1000 * 1000);
            if (n <= 0) break;
            c->reader->feed(std::string(buf, static_cast<size_t>(n)));
          }
          *c->reading = false;
          return nullptr;
        },
        &ctx, 1, 1024 * 1024);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(player.send_data(out), 0);
    EXPECT_TRUE(player.send_queue.empty());
    EXPECT_TRUE(nettest::wait_until([&] { return !reading; }));
    st_thread_join(t, nullptr);
    EXPECT_EQ(reader.got, want);
    EXPECT_EQ(publisher.buffer_pool().lent(), 0u)
        << "every frame went home to the publisher's pool after the write";
    st_netfd_close(out);
    st_netfd_close(in);
  }
}

TEST(SendQueue, FailedWriteReleasesTheBatch) {
  nettest::st_env();
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  st_netfd_t out = st_netfd_open_socket(fds[0]);
  close(fds[1]);
  RecordingParser player;
  player.put_rtmp(20, 0, "lost", 0, 3);
  EXPECT_EQ(player.send_data(out), 105);
  EXPECT_TRUE(player.send_queue.empty());
  size_t queued = 0, large = 0, small = 0;
  player.queue_stats(queued, large, small);
  EXPECT_EQ(small, 1u) << "the buffer went back to the pool";
  st_netfd_close(out);
}

TEST(BufferPool, ListsByCapacityAndLimits) {
  nettest::st_env();
  ConfigGuard guard;
  RecordingParser p;
  SharedBuffer* a = p.get_shared_cache(100);
  SharedBuffer* b = p.get_shared_cache(641);
  ASSERT_TRUE(a && b);
  p.put_shared_cache(a);
  p.put_shared_cache(b);
  size_t q = 0, large = 0, small = 0;
  p.queue_stats(q, large, small);
  EXPECT_EQ(small, 1u);
  EXPECT_EQ(large, 1u);
  // Requests below 641 bytes take from the small list; the buffer grows to fit and, now large,
  // comes back to the large list.
  SharedBuffer* c = p.get_shared_cache(640);
  EXPECT_EQ(c, a);
  EXPECT_GE(c->alloc_bytes, 640u);
  p.put_shared_cache(c);
  p.queue_stats(q, large, small);
  EXPECT_EQ(large, 2u);
  EXPECT_EQ(small, 0u);
  SharedBuffer* d = p.get_shared_cache(641);
  EXPECT_TRUE(d == a || d == b);
  p.put_shared_cache(d);
  // Past the limit a returned buffer is deleted, which also clears the low-memory flag.
  std::vector<SharedBuffer*> many;
  for (int i = 0; i < 25; ++i) many.push_back(p.get_shared_cache(1));
  RTMPConfig::mMaxMemory = true;
  for (SharedBuffer* s : many) p.put_shared_cache(s);
  p.queue_stats(q, large, small);
  EXPECT_EQ(small, RTMPParse::kSmallKeep);
  EXPECT_FALSE(RTMPConfig::mMaxMemory);
  // A length that cannot be honoured gives no buffer at all.
  EXPECT_EQ(p.get_shared_cache(size_t(1) << 40), nullptr);

  // Lowered limits (a player once streaming) free the surplus at once and hold from then on.
  SharedBuffer* big = p.get_shared_cache(2000);
  ASSERT_NE(big, nullptr);
  p.put_shared_cache(big);
  p.limit_pools(2, 0);
  p.queue_stats(q, large, small);
  EXPECT_EQ(small, 2u);
  EXPECT_EQ(large, 0u);
  std::vector<SharedBuffer*> more;
  for (int i = 0; i < 4; ++i) more.push_back(p.get_shared_cache(1));
  for (SharedBuffer* s : more) p.put_shared_cache(s);
  p.put_shared_cache(p.get_shared_cache(5000));
  p.queue_stats(q, large, small);
  EXPECT_EQ(small, 2u);
  EXPECT_EQ(large, 0u);
}

// Under TLS the queue is serialised into strings of about 1 MiB for the encrypting send hook; the
// pieces joined are the same chunk stream, and every buffer is released after its piece went out.
TEST(SendQueue, SendHookGetsTheQueueInBoundedPieces) {
  nettest::st_env();
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ConfigGuard guard;
    RTMPConfig::mPackMode = static_cast<int16_t>(mode);
    RTMPConfig::mOutChunkSize = 4096;
    RecordingParser publisher, player;
    ASSERT_TRUE(player.set_out_chunk_size(4096));
    std::vector<std::string> pieces;
    player.send_hook = [&](st_netfd_t, std::string& text) {
      pieces.push_back(text);
      return 0;
    };
    std::vector<Got> want;
    bool force = false;
    for (int i = 0; i < 12; ++i) {
      const std::string body =
          std::string(i == 0 ? "\x17\x01" : "\x27\x01", 2) + pattern(200000, i);
      SharedBuffer* b = media(publisher, 9, 40u * i, body);
      if (mode == 1) buildSend1(*b, 4096, 1);
      ASSERT_TRUE(player.put_shared_buffer(b, force));
      if (i == 0) {
        player.restamp(b, 60u + i, b->composition_time());  // squeezed, as in the test above
        want.push_back({7u, 9, 1, 60u + i, body});
      } else if (i < 3) {
        player.restamp(b, 60u + i, 1000 * i);  // and with another composition offset
        want.push_back({7u, 9, 1, 60u + i, recomposed(body, 1000 * i)});
      } else {
        want.push_back({mode == 1 ? 4u : 7u, 9, 1, 40u * i, body});
      }
    }
    player.put_rtmp(20, 0, "done", 0, 3);
    want.push_back({3, 20, 0, 0, "done"});
    EXPECT_EQ(player.send_data(nullptr), 0);
    EXPECT_TRUE(player.send_queue.empty());
    EXPECT_EQ(publisher.buffer_pool().lent(), 0u);
    ASSERT_GE(pieces.size(), 2u);
    RecordingParser reader;
    ASSERT_TRUE(reader.set_in_chunk_size(4096));
    for (const std::string& piece : pieces) {
      EXPECT_LE(piece.size(), RTMPParse::kHookBatchBytes + 210000);
      reader.feed(piece);
    }
    EXPECT_EQ(reader.got, want);
  }
}

// An idle server writes each frame as it comes; a busy one waits for the batch (more than
// mWaitCount messages and mWaitSleep ms since the last flush).
TEST(SendQueue, LazyFlushFollowsTheLoad) {
  nettest::st_env();
  for (const bool busy : {false, true}) {
    pacetest::drive_load(busy ? 1.0 : 0.0);
    RecordingParser pool;
    bool force = false;
    ASSERT_TRUE(pool.put_shared_buffer(media(pool, 9, 0, "frame"), force));
    pool.is_timeout();  // restarts the stopwatch
    EXPECT_EQ(pool.is_timeout(), !busy) << "busy " << busy;
    EXPECT_EQ(pool.is_minmsg(), !busy) << "busy " << busy;
    pool.free_data();
  }
  BatchPace::set_cpu_clock(nullptr);
  BatchPace::reset();
}
