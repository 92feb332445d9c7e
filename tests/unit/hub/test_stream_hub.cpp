// Stream registry, hub attachment, fan-out and GOP cache, driven with socketless sessions: the
// publisher's buffers come from its own pool exactly as the chunk reader takes them, and what each
// player would send is read back from its send queue.
#include <gtest/gtest.h>
#include <st.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "hub/consumer_rules.h"
#include "hub/hub_outputs.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "pacing/batch_pace.h"
#include "config/rtmp_config.h"
#include "runtime/stopwatch.h"
#include "unit/pacing/batch_pace_load.h"
#include "unit/hub/hub_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace stream_hub_test {

namespace {

const std::string kUrl = "rtmp://h/live/cam";

using hubtest::hub_alone;
using hubtest::hub_alone_done;
using hubtest::idle_pace;
using hubtest::only_output_kind;

// What a player would put on the wire for one queued buffer or log entry.
struct Sent {
  uint8_t type;
  uint64_t ts;
  const SharedBuffer* media;  // the shared buffer itself for media, else null
};

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hub_alone());
    RTMPConfig::mEnableGop = true;
  }

  void TearDown() override {
    for (RTMPSession* p : players_) drop_player(p);
    players_.clear();
    if (pub_) drop_publisher();
    EXPECT_TRUE(rtmpManager.get_all_application().empty()) << "a hub was left behind";
    hub_alone_done();
  }

  RTMPSession* make_publisher() {
    pub_ = new RTMPSession(nullptr, nullptr);
    pub_->set_tcurl("rtmp://h/live");
    pub_->set_stream("cam");
    EXPECT_EQ(1, rtmpManager.add_publisher(kUrl, pub_));
    return pub_;
  }

  void drop_publisher() {
    rtmpManager.delete_publisher(kUrl, pub_);
    pub_->free_data();
    pub_->free_shared_cache();
    delete pub_;
    pub_ = nullptr;
  }

  RTMPSession* add_player() {
    RTMPSession* p = new RTMPSession(nullptr, nullptr);
    players_.push_back(p);
    rtmpManager.add_player(kUrl, p);
    return p;
  }

  // As a closing session does: its queue is released, then it leaves (and forgets the hub).
  void drop_player(RTMPSession* p) {
    p->free_data();
    rtmpManager.delete_player(kUrl, p);
    EXPECT_EQ(nullptr, p->hub_link);
    p->free_shared_cache();
    delete p;
  }

  RTMPApplication* hub() {
    return static_cast<RTMPApplication*>(pub_ ? pub_->hub_link : players_.at(0)->hub_link);
  }

  // One message of the publisher, taken from its pool like the chunk reader does, which lets go
  // of it after the hub: it goes back to the pool at once when nobody kept it.
  bool send(bool video, std::vector<uint8_t> body, uint64_t ts, SharedBuffer** out = nullptr) {
    SharedBuffer* b = pub_->get_shared_cache(body.size());
    EXPECT_NE(nullptr, b);
    b->append(body.data(), body.size());
    b->msg_timestamp = ts;
    sent_.push_back(b);
    bool kept = video ? hub()->dispatch_video(b) : hub()->dispatch_audio(b);
    if (out) *out = kept ? b : nullptr;
    pub_->put_shared_cache(b);
    return kept;
  }
  bool video_header(uint64_t ts) {
    return send(true, {0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1f, 0xff}, ts);
  }
  bool audio_header(uint64_t ts) { return send(false, {0xAF, 0x00, 0x12, 0x10}, ts); }
  bool key(uint64_t ts, SharedBuffer** out = nullptr) {
    return send(true, {0x17, 0x01, 0, 0, 0, 1, 2}, ts, out);
  }
  bool inter(uint64_t ts, SharedBuffer** out = nullptr) {
    return send(true, {0x27, 0x01, 0, 0, 0, 3}, ts, out);
  }
  bool audio(uint64_t ts, SharedBuffer** out = nullptr) {
    return send(false, {0xAF, 0x01, 0x21, 0x10}, ts, out);
  }

  // What the player would put on the wire, in the order its send coroutine writes it: the
  // stream's log up to where its own queued messages stand, its own queue, then the rest of the
  // log from its place.
  std::vector<std::pair<const SharedBuffer*, Sent>> wire_of(RTMPSession* p) {
    struct Logged {
      uint64_t pos;
      Sent sent;
    };
    std::vector<Logged> logged;
    LogReader* log = p->get_log();
    if (log != nullptr) {
      std::vector<iovec> iovs;
      uint64_t pos = log->place_pos(p);
      log->gather(p, iovs, SIZE_MAX);
      log->advance(p, 0);
      // Each entry is its chunk header (one format-0 header, the whole body behind it) and body.
      for (size_t i = 0; i + 1 < iovs.size(); i += 2) {
        const uint8_t* h = static_cast<const uint8_t*>(iovs[i].iov_base);
        EXPECT_EQ(0, h[0] >> 6) << "a full header on every message";
        const uint64_t ts = (uint64_t(h[1]) << 16) | (h[2] << 8) | h[3];
        const size_t len = (size_t(h[4]) << 16) | (h[5] << 8) | h[6];
        EXPECT_EQ(len, iovs[i + 1].iov_len);
        logged.push_back({pos, {h[7], ts, buffer_at(iovs[i + 1].iov_base)}});
        pos += iovs[i].iov_len + iovs[i + 1].iov_len;
      }
    }
    // Its own messages in order, each behind the log bytes it must follow.
    std::vector<std::pair<const SharedBuffer*, Sent>> out;
    size_t next = 0;
    auto restamp = p->restamps.begin();  // media sent with another time than its own
    for (SharedBuffer* b : p->send_queue) {
      while (next < logged.size() && logged[next].pos < b->log_after)
        out.push_back({nullptr, logged[next++].sent});
      if (b->buffer_kind == SharedBuffer::kKindPrebuilt) {
        const std::string& w = b->prebuilt_chunks;
        uint8_t type = static_cast<uint8_t>(w.at(7));
        uint64_t ts = (uint8_t(w[1]) << 16) | (uint8_t(w[2]) << 8) | uint8_t(w[3]);
        out.push_back({b, {type, ts, nullptr}});
      } else {
        uint64_t ts = b->msg_timestamp;
        if (restamp != p->restamps.end() && restamp->buf == b) ts = (restamp++)->timestamp;
        out.push_back({b, {b->get_type_id(), ts, b}});
      }
    }
    while (next < logged.size()) out.push_back({nullptr, logged[next++].sent});
    return out;
  }
  std::vector<Sent> queue_of(RTMPSession* p) {
    std::vector<Sent> out;
    for (const auto& item : wire_of(p)) out.push_back(item.second);
    return out;
  }
  // The newest buffer sent whose body is at `body`.
  const SharedBuffer* buffer_at(const void* body) const {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it)
      if ((*it)->data() == body) return *it;
    return nullptr;
  }
  // Media and headers the player would write now, written (consume).
  std::vector<Sent> take(RTMPSession* p) {
    std::vector<Sent> out = av_of(p);
    consume(p);
    return out;
  }
  // As the player's send coroutine does once it wrote everything: its queue goes back, its place
  // in the log moves to the end (the log lets go of the entries at its next flush).
  void consume(RTMPSession* p) {
    p->free_data();
    LogReader* log = p->get_log();
    if (log == nullptr) return;
    std::vector<iovec> iovs;
    log->advance(p, log->gather(p, iovs, SIZE_MAX));
  }
  // Media and header messages only (control and metadata left out).
  std::vector<std::string> notices_of(RTMPSession* p);
  std::vector<Sent> av_of(RTMPSession* p) {
    std::vector<Sent> out;
    for (const Sent& s : queue_of(p))
      if (s.type == 8 || s.type == 9) out.push_back(s);
    return out;
  }

  RTMPSession* pub_ = nullptr;
  std::vector<RTMPSession*> players_;
  std::vector<SharedBuffer*> sent_;  // every message the publisher sent, in order
};

TEST_F(HubTest, LateJoinerStartsFromCacheWithBothHeadersFirst) {
  make_publisher();
  video_header(0);
  audio_header(0);
  SharedBuffer* k = nullptr;
  SharedBuffer* a1 = nullptr;
  key(0, &k);
  audio(10, &a1);
  inter(40);
  RTMPSession* late = add_player();
  SharedBuffer* now = nullptr;
  inter(80, &now);  // the first message after joining starts it from the cache

  // The cached pictures from the key frame on go out at once, then the message that started it:
  // the player is at the live edge at once instead of the cache's length behind. Squeezed into
  // the milliseconds before that message, the cache is played through at once, not at the pace
  // of the stream. Its audio from before that message is left out: a player plays audio at its
  // own rate.
  std::vector<Sent> q = av_of(late);
  ASSERT_EQ(5u, q.size());
  EXPECT_EQ(9, q[0].type);  // video header, stamped as the cached key frame is sent
  EXPECT_EQ(78u, q[0].ts);
  EXPECT_EQ(8, q[1].type);  // AAC header before any audio, just ahead of the key frame
  EXPECT_EQ(58u, q[1].ts);
  EXPECT_EQ(k, q[2].media);
  EXPECT_EQ(now, q[4].media);
  const uint64_t sent_at[] = {78, 79, 80};
  for (size_t i = 2; i < q.size(); ++i) EXPECT_EQ(sent_at[i - 2], q[i].ts) << i;
  EXPECT_EQ(1u, a1->ref_count());  // the cache's reference only

  // Live from here, the audio too.
  SharedBuffer* a2 = nullptr;
  audio(90, &a2);
  q = av_of(late);
  ASSERT_EQ(6u, q.size());
  EXPECT_EQ(a2, q[5].media);
}

// An output with a late joiner of its own (the RTSP output's player): it asks for the cache and
// records what it is handed, and which frames then reach it live.
class CatchUpOutput : public HubOutput {
 public:
  CatchUpOutput() { s_live = this; }
  ~CatchUpOutput() override {
    for (SharedBuffer* b : cached) b->release();
    s_live = nullptr;
  }
  bool is_aachdr() const override { return true; }
  bool is_spspps() const override { return true; }
  int put_aachdr(const AudioDecoderConfig&) override { return 0; }
  int put_spspps(const VideoDecoderConfig&) override { return 0; }
  int put_data(SharedBuffer* b) override {
    live.push_back(b);
    return -1;  // not kept
  }
  bool wants_cached() const override { return wants; }
  void put_cached(const std::vector<SharedBuffer*>& from_key) override {
    wants = false;
    ++handed;
    for (SharedBuffer* b : from_key) {
      b->add_ref();
      cached.push_back(b);
    }
  }
  std::string get_info() override { return "catch-up-output"; }

  bool wants = false;
  int handed = 0;
  std::vector<SharedBuffer*> cached;
  std::vector<const SharedBuffer*> live;
  static CatchUpOutput* s_live;
};
CatchUpOutput* CatchUpOutput::s_live = nullptr;

const ConsumerRules kCatchUpOutput = {
    "catch-up", false, false, false, false, HeaderTime::kZero, HeaderTime::kZero, false, nullptr,
};

// The output is handed the cache from the newest key frame up to the first message after its
// joiner asked (the message itself then comes live), once; nothing when that message is a key
// frame or the cache is off.
TEST_F(HubTest, AnOutputsJoinerIsHandedTheCacheFromTheNewestKeyFrame) {
  struct Case {
    const char* what;
    bool gop;
    bool next_is_key;
    size_t cached;  // entries handed: the key frame, the audio and the picture after it
  };
  const Case cases[] = {
      {"mid-GOP", true, false, 3},
      {"the next message is a key frame", true, true, 0},
      {"no cache", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RTMPConfig::mEnableGop = c.gop;
    only_output_kind<CatchUpOutput>(&kCatchUpOutput);
    make_publisher();
    ASSERT_NE(nullptr, CatchUpOutput::s_live);
    CatchUpOutput& out = *CatchUpOutput::s_live;
    video_header(0);
    audio_header(0);
    key(0);
    inter(33);
    SharedBuffer *k = nullptr, *a = nullptr, *p = nullptr, *now = nullptr;
    key(66, &k);
    audio(70, &a);
    inter(100, &p);
    out.wants = true;
    if (c.next_is_key)
      key(133, &now);
    else
      inter(133, &now);
    inter(166);
    EXPECT_EQ(1, out.handed);
    ASSERT_EQ(c.cached, out.cached.size());
    if (c.cached == 3) {
      EXPECT_EQ(k, out.cached[0]);
      EXPECT_EQ(a, out.cached[1]);
      EXPECT_EQ(p, out.cached[2]);
    }
    ASSERT_GE(out.live.size(), 2u);
    EXPECT_EQ(sent_[sent_.size() - 2], out.live[out.live.size() - 2]) << "the message itself live";
    drop_publisher();
    clear_output_kinds();
  }
}

TEST_F(HubTest, LiveJoinerWaitsForKeyFrameWithoutCache) {
  RTMPConfig::mEnableGop = false;
  make_publisher();
  video_header(0);
  audio_header(0);
  key(0);
  inter(40);
  RTMPSession* late = add_player();
  // Not kept by anyone: the log lets go of them with its flush, and they are back in the pool.
  SharedBuffer* unseen[2] = {nullptr, nullptr};
  audio(50, &unseen[0]);
  inter(80, &unseen[1]);
  for (const SharedBuffer* b : unseen) EXPECT_TRUE(b == nullptr || b->ref_count() == 0);
  EXPECT_TRUE(av_of(late).empty());
  SharedBuffer* k = nullptr;
  EXPECT_TRUE(key(2000, &k));
  // Its send coroutine writes what it has before the next message arrives.
  std::vector<Sent> q = take(late);
  audio(2010);
  const std::vector<Sent> more = take(late);
  q.insert(q.end(), more.begin(), more.end());
  ASSERT_EQ(4u, q.size());
  EXPECT_EQ(9, q[0].type);
  EXPECT_EQ(k, q[1].media);
  EXPECT_EQ(8, q[2].type);  // AAC header just ahead of the first audio frame
  EXPECT_EQ(1990u, q[2].ts);
  EXPECT_EQ(0u, hub()->gop_cache_size());
}

// Under load the log is written in batches. A viewer that joins after a key frame came in and
// before the batch holding it was written starts at that key frame, headers ahead of it, instead
// of waiting a whole key frame interval for the next.
TEST_F(HubTest, JoinerStartsAtAKeyFrameTheLogHasNotWrittenYet) {
  RTMPConfig::mEnableGop = false;
  make_publisher();
  RTMPSession* early = add_player();  // the log has a viewer, so it keeps the stream's messages
  video_header(0);
  audio_header(0);
  key(0);
  take(early);
  // A process busy on its core: a whole batch interval passes before the log writes again.
  pacetest::drive_load(1.0);
  ASSERT_GE(BatchPace::busy(), BatchPace::kFullBusy);
  SharedBuffer *k = nullptr, *a = nullptr, *i = nullptr;
  inter(40);
  key(2000, &k);
  audio(2010, &a);
  inter(2040, &i);
  RTMPSession* late = add_player();
  // The batch is written (the process idle again: the next message writes it).
  idle_pace();
  SharedBuffer* next = nullptr;
  inter(2080, &next);
  const std::vector<Sent> q = take(late);
  ASSERT_EQ(6u, q.size());
  EXPECT_EQ(9, q[0].type);  // the video header, then the key frame
  EXPECT_EQ(nullptr, q[0].media);
  EXPECT_EQ(k, q[1].media);
  EXPECT_EQ(8, q[2].type);  // the AAC header just ahead of the first audio frame
  EXPECT_EQ(nullptr, q[2].media);
  EXPECT_EQ(a, q[3].media);
  EXPECT_EQ(i, q[4].media);
  EXPECT_EQ(next, q[5].media);
}

TEST_F(HubTest, CacheKeepsLastTwoGopsWhilePlayersThatStartedFromItStayLive) {
  make_publisher();
  video_header(0);
  key(0);
  for (int i = 1; i <= 10; ++i) inter(i * 40);  // a long first GOP
  RTMPSession* late = add_player();
  inter(440);  // gets the 11 cached entries from the first key frame at once, then this one
  EXPECT_TRUE(late->headers_sent.video);
  EXPECT_EQ(1u + 12u, av_of(late).size());
  key(480);
  inter(520);
  SharedBuffer* k3 = nullptr;
  key(560, &k3);  // third key frame: everything before the second-newest one goes
  EXPECT_EQ(2u, hub()->gop_keyframe_count());
  // Trimming the cache takes nothing from a player that is live already.
  inter(600);
  std::vector<Sent> q = av_of(late);
  ASSERT_EQ(1u + 12u + 4u, q.size());
  EXPECT_EQ(k3, q[15].media);
}

TEST_F(HubTest, CacheOverflowTurnsItOffAndPlayersStayLive) {
  RTMPConfig::mGopSize = 2;
  make_publisher();
  key(0);
  inter(40);
  RTMPSession* late = add_player();
  inter(80);  // starts it from the cache, live from there
  const size_t started = av_of(late).size();
  inter(120);  // more than gopsize entries: the cache switches off for good
  EXPECT_FALSE(hub()->gop_cache_enabled());
  EXPECT_EQ(0u, hub()->gop_cache_size());
  // The player that started from it stays live.
  EXPECT_EQ(started + 1, av_of(late).size());
  SharedBuffer* k = nullptr;
  key(160, &k);
  std::vector<Sent> q = av_of(late);
  ASSERT_EQ(started + 2, q.size());
  EXPECT_EQ(k, q.back().media);
}

// One video sequence header, then audio alone: no key frame ever trims the cache, so the audio
// path itself must stop it at the entry limit, and the cache is emptied at once.
TEST_F(HubTest, AudioWithoutVideoCannotGrowTheCache) {
  RTMPConfig::mGopSize = 50;
  make_publisher();
  video_header(0);
  audio_header(0);
  for (int i = 0; i < 200; ++i) {
    audio(i * 23);
    ASSERT_LE(hub()->gop_cache_size(), 51u);
  }
  EXPECT_FALSE(hub()->gop_cache_enabled());
  EXPECT_EQ(0u, hub()->gop_cache_size());
  EXPECT_EQ(0u, hub()->gop_cache_bytes());
}

// Large frames reach the byte bound long before the entry count.
TEST_F(HubTest, CacheIsBoundedInBytes) {
  make_publisher();
  video_header(0);
  std::vector<uint8_t> big(4u << 20, 0);
  big[0] = 0x17;
  big[1] = 0x01;
  send(true, big, 0);
  big[0] = 0x27;
  for (int i = 1; i < 40; ++i) {
    send(true, big, i * 40);
    ASSERT_LE(hub()->gop_cache_bytes(), RTMPApplication::kGopMaxBytes);
  }
  EXPECT_FALSE(hub()->gop_cache_enabled());
  EXPECT_EQ(0u, hub()->gop_cache_bytes());
}

namespace {
// A gateway link whose end (which in the real client joins two coroutines) looks at the registry
// and sleeps: with the registry lock held by the leaving publisher's coroutine, the lookup would
// be a nested lock (the process stops) and the sleep would stall every other registry call.
class RegistryProbeLink : public HubRelay {
 public:
  explicit RegistryProbeLink(bool* ended) : ended_(ended) {}
  bool is_close() override { return false; }
  bool is_ready() const override { return false; }
  void expire_unready() override {}
  bool is_aachdr() const override { return false; }
  void has_aachdr() override {}
  bool is_spspps() const override { return false; }
  void has_spspps() override {}
  uint32_t media_stream_id() const override { return 1; }
  void put_rtmp(uint8_t, uint32_t, const std::string&, uint64_t, int) override {}
  int put_data(SharedBuffer*, bool) override { return -2; }
  std::string get_info(bool) override { return "probe"; }
  std::string get_url() const override { return "127.0.0.1:1"; }
  std::string get_rewrite() const override { return "false"; }
  int disconnect() override {
    EXPECT_TRUE(rtmpManager.has_application(kUrl));  // linked until the teardown is done
    st_usleep(1000);
    *ended_ = true;
    return 0;
  }

 private:
  bool* ended_;
};
}  // namespace

TEST_F(HubTest, LeavingPublisherEndsItsLinkWithoutTheRegistryLock) {
  make_publisher();
  bool ended = false;
  hub()->set_webrtc_link(relay_ptr(new RegistryProbeLink(&ended)));
  // Another coroutine uses the registry while the link is being ended.
  struct Other {
    bool done = false;
    bool saw = false;
  } other;
  st_thread_t t = st_thread_create(
      [](void* arg) -> void* {
        auto* o = static_cast<Other*>(arg);
        o->saw = !rtmpManager.get_all_application().empty();
        o->done = true;
        return nullptr;
      },
      &other, 1, 0);
  ASSERT_NE(nullptr, t);
  drop_publisher();
  st_thread_join(t, nullptr);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(other.done);
}

namespace {
// A gateway link that is ready and keeps every frame it is given, as a queue would.
class KeepingLink : public HubRelay {
 public:
  ~KeepingLink() override {
    for (SharedBuffer* b : kept) b->release();
  }
  bool is_close() override { return false; }
  bool is_ready() const override { return true; }
  void expire_unready() override {}
  bool is_aachdr() const override { return true; }
  void has_aachdr() override {}
  bool is_spspps() const override { return true; }
  void has_spspps() override {}
  uint32_t media_stream_id() const override { return 1; }
  void put_rtmp(uint8_t, uint32_t, const std::string&, uint64_t, int) override {}
  int put_data(SharedBuffer* b, bool) override {
    kept.push_back(b);
    return 0;
  }
  std::string get_info(bool) override { return "keeping"; }
  std::string get_url() const override { return "127.0.0.1:1"; }
  std::string get_rewrite() const override { return "false"; }
  int disconnect() override { return 0; }
  std::vector<SharedBuffer*> kept;
};
}  // namespace

TEST_F(HubTest, FramesAreChunkedInTheBufferOnlyWhileTheStreamIsRelayed) {
  RTMPConfig::mPackMode = 1;
  make_publisher();
  RTMPSession* p = add_player();
  video_header(0);
  SharedBuffer* before = nullptr;
  ASSERT_TRUE(key(0, &before)) << "the player's log holds the frame";
  EXPECT_EQ(0u, before->chunk_count) << "a stream with players only chunks nothing";
  KeepingLink* link = new KeepingLink();
  hub()->set_webrtc_link(relay_ptr(link));
  SharedBuffer* relayed = nullptr;
  ASSERT_TRUE(inter(40, &relayed));
  ASSERT_EQ(1u, link->kept.size());
  EXPECT_EQ(relayed, link->kept[0]);
  EXPECT_GT(relayed->chunk_count, 0u) << "the link's frames are chunked once, in the buffer";
  // The player reads the same frame from its log, whatever the buffer holds.
  const std::vector<Sent> got = take(p);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(relayed, got.back().media);
  hub()->set_webrtc_link(relay_ptr());
}

TEST_F(HubTest, RefusedSecondPublisherLeavesTheStreamAlone) {
  make_publisher();
  video_header(0);
  key(0);
  inter(40);
  RTMPSession* second = new RTMPSession(nullptr, nullptr);
  second->set_tcurl("rtmp://h/live");
  second->set_stream("cam");
  EXPECT_TRUE(rtmpManager.has_publisher(kUrl));
  EXPECT_EQ(0, rtmpManager.add_publisher(kUrl, second));
  // The refused one closes with the publisher role and detaches from a hub it never owned.
  EXPECT_TRUE(rtmpManager.delete_publisher(kUrl, second));
  delete second;
  EXPECT_EQ(3u, hub()->gop_cache_size());
  EXPECT_TRUE(rtmpManager.has_publisher(kUrl));
  EXPECT_TRUE(inter(80));
}

TEST_F(HubTest, BuffersReturnToTheirPublisherOrAreFreedAfterIt) {
  RTMPConfig::mEnableGop = false;
  make_publisher();
  video_header(0);
  RTMPSession* p = add_player();
  SharedBuffer* k = nullptr;
  ASSERT_TRUE(key(0, &k));
  ASSERT_EQ(1u, k->ref_count());
  consume(p);  // the player sent it: the last reference goes home with the log's next flush
  SharedBuffer* k2 = nullptr;
  ASSERT_TRUE(key(40, &k2));
  EXPECT_EQ(0u, k->ref_count());
  EXPECT_TRUE(pub_->buffer_pool().holds_spare(k));
  EXPECT_EQ(1u, pub_->buffer_pool().lent());  // k2, which the log holds

  drop_publisher();  // its pool is retired: k2 is still out
  // Behind the frame the player was told the stream ended: our own messages, freed with it.
  EXPECT_EQ((std::vector<std::string>{"media", "uc1/1", "NetStream.Play.UnpublishNotify"}),
            notices_of(p));
  uint64_t own = 0;
  for (const SharedBuffer* b : p->send_queue) own += b->buffer_kind == SharedBuffer::kKindPrebuilt;
  EXPECT_EQ(2u, own);
  const uint64_t live = SharedBuffer::bufcount;
  const SharedBufferPool& mine = p->buffer_pool();
  const uint64_t spares = mine.small_spares() + mine.large_spares();
  RTMPConfig::mMaxMemory = true;
  // It leaves: its own messages and idle buffers are freed with it, and the hub, left without
  // anyone, lets go of its log, whose last frame goes home to the publisher's retired pool, which
  // frees it (and then itself).
  drop_player(p);
  players_.clear();
  EXPECT_EQ(live - 1 - own - spares, SharedBuffer::bufcount);
  EXPECT_FALSE(RTMPConfig::mMaxMemory);
}

// What a player would send in short: user control events as "uc<event>/<stream>", the status
// code of an onStatus, a sequence header sent by the hub by its last byte, and media as "media".
std::vector<std::string> HubTest::notices_of(RTMPSession* p) {
  std::vector<std::string> out;
  for (const auto& item : wire_of(p)) {
    const SharedBuffer* b = item.first;
    if (b == nullptr || b->buffer_kind != SharedBuffer::kKindPrebuilt) {
      // The publisher's own sequence headers reach a player on the log as they came.
      const SharedBuffer* m = item.second.media;
      const bool header = m != nullptr && m->frame().seq;
      out.push_back(!header ? "media"
                            : std::string(m->get_type_id() == 8 ? "ahdr" : "vhdr") +
                                  std::to_string(int(m->data()[m->size() - 1])));
      continue;
    }
    const std::string& w = b->prebuilt_chunks;  // one chunk: 12 header bytes, then the payload
    const uint8_t type = static_cast<uint8_t>(w.at(7));
    const std::string body = w.substr(12);
    if (type == 4) {
      out.push_back("uc" + std::to_string(int(body.at(1))) + "/" + std::to_string(int(body.at(5))));
    } else if (type == 20) {
      const size_t at = body.find("NetStream.");
      out.push_back(at == std::string::npos ? "command"
                                            : body.substr(at, body.find('\0', at) - at));
    } else if (type == 8 || type == 9) {
      out.push_back(std::string(type == 8 ? "ahdr" : "vhdr") +
                    std::to_string(int(uint8_t(body.back()))));
    } else {
      out.push_back("type" + std::to_string(type));
    }
  }
  return out;
}

TEST_F(HubTest, PlayersAreToldWhenThePublisherLeavesAndWhenTheNextOneComes) {
  RTMPConfig::mEnableGop = false;
  RTMPSession* waiting = add_player();
  make_publisher();
  // The first publisher: the player waited, so it hears the stream begin before anything else.
  EXPECT_EQ((std::vector<std::string>{"uc0/1", "NetStream.Play.PublishNotify"}),
            notices_of(waiting));
  consume(waiting);
  video_header(0);
  key(0);
  drop_publisher();
  // The header (once: not again as a frame), the chunk size that lets every message go whole
  // (type 1, once, ahead of the first frame it reads from the stream's log), its last frame, then
  // the end of the stream (Stream EOF for stream 1 and the notice); it stays attached for the next
  // publisher.
  EXPECT_EQ((std::vector<std::string>{"vhdr255", "type1", "media", "uc1/1",
                                      "NetStream.Play.UnpublishNotify"}),
            notices_of(waiting));
  consume(waiting);
  EXPECT_NE(nullptr, waiting->hub_link);

  // The next publisher's stream has other headers: the player gets the notice, then those headers
  // ahead of the new stream's frames.
  make_publisher();
  send(true, {0x17, 0x00, 0, 0, 0, 1, 0x4d, 0, 0x1f, 0xee}, 0);
  key(40);
  EXPECT_EQ((std::vector<std::string>{"uc0/1", "NetStream.Play.PublishNotify", "vhdr238", "media"}),
            notices_of(waiting));
}

// An output that counts its lives and the ends of its publishers' media.
class CountingOutput : public HubOutput {
 public:
  CountingOutput() { ++s_made; }
  ~CountingOutput() override { ++s_gone; }
  bool is_aachdr() const override { return true; }
  bool is_spspps() const override { return true; }
  int put_aachdr(const AudioDecoderConfig&) override { return 0; }
  int put_spspps(const VideoDecoderConfig&) override { return 0; }
  int put_data(SharedBuffer*) override { return -1; }
  void end_of_stream() override { ++s_ends; }
  std::string get_info() override { return "counting-output"; }
  static int s_made, s_gone, s_ends;
};
int CountingOutput::s_made = 0;
int CountingOutput::s_gone = 0;
int CountingOutput::s_ends = 0;

const ConsumerRules kCountingOutput = {
    "counting", false, false, false, false, HeaderTime::kZero, HeaderTime::kZero, false, nullptr,
};

int64_t g_hold_now_us = 0;

// For <livehold> after its publisher left, with no viewer at all, a stream keeps its outputs (and
// their lists) for the publisher's return: one that comes back in time goes on with the same
// outputs, and a hold that runs out lets the stream go, its outputs ending. A stream held again
// keeps its later hold whatever the earlier one's end says.
TEST_F(HubTest, AStreamIsHeldForItsPublishersReturnThenGoes) {
  only_output_kind<CountingOutput>(&kCountingOutput);
  CountingOutput::s_made = CountingOutput::s_gone = CountingOutput::s_ends = 0;
  RTMPConfig::mLiveHold = 2;
  g_hold_now_us = 1000000;
  Brennavoltique::set_monotonic_clock([] { return g_hold_now_us; });
  make_publisher();
  drop_publisher();
  EXPECT_EQ(1u, rtmpManager.get_all_application().size());
  EXPECT_EQ(1, CountingOutput::s_ends);
  g_hold_now_us += 1500000;
  rtmpManager.end_due_holds();
  EXPECT_EQ(1u, rtmpManager.get_all_application().size()) << "the hold is not over";
  // Back within the hold: the same output goes on, and its end comes again.
  make_publisher();
  EXPECT_EQ(1, CountingOutput::s_made);
  drop_publisher();
  EXPECT_EQ(2, CountingOutput::s_ends);
  g_hold_now_us += 1000000;  // past the first hold, within the second
  rtmpManager.end_due_holds();
  EXPECT_EQ(1u, rtmpManager.get_all_application().size()) << "the second hold runs";
  EXPECT_EQ(0, CountingOutput::s_gone);
  g_hold_now_us += 1000000;
  rtmpManager.end_due_holds();
  EXPECT_TRUE(rtmpManager.get_all_application().empty());
  EXPECT_EQ(1, CountingOutput::s_gone);
  // A viewer that waits keeps the stream past the hold, as ever; it goes with the viewer.
  make_publisher();
  RTMPSession* p = add_player();
  drop_publisher();
  g_hold_now_us += 3000000;
  rtmpManager.end_due_holds();
  EXPECT_EQ(1u, rtmpManager.get_all_application().size());
  drop_player(p);
  players_.clear();
  EXPECT_TRUE(rtmpManager.get_all_application().empty());
  Brennavoltique::set_monotonic_clock(nullptr);
  clear_output_kinds();
}

TEST_F(HubTest, HubsComeAndGoWithTheirSessions) {
  // A player may wait before any publisher; the hub then has no URL of its own yet.
  RTMPSession* early = add_player();
  EXPECT_EQ(std::deque<std::string>{kUrl}, rtmpManager.get_all_application());
  EXPECT_EQ("", hub()->get_url());
  EXPECT_EQ((std::deque<std::string>{"rtmp:1", "flv:0"}), rtmpManager.get_player_count(kUrl));
  make_publisher();
  EXPECT_EQ(kUrl, hub()->get_url());
  EXPECT_EQ(early->hub_link, pub_->hub_link);
  // The publisher leaves first: the hub stays for its player, then goes with it.
  drop_publisher();
  EXPECT_EQ(1u, rtmpManager.get_all_application().size());
  drop_player(early);
  players_.clear();
  EXPECT_TRUE(rtmpManager.get_all_application().empty());
  // The other order.
  make_publisher();
  RTMPSession* p = add_player();
  drop_player(p);
  players_.clear();
  EXPECT_EQ(1u, rtmpManager.get_all_application().size());
  drop_publisher();
  EXPECT_FALSE(rtmpManager.delete_player(kUrl, p));  // no hub left
}

}  // namespace

}  // namespace stream_hub_test
