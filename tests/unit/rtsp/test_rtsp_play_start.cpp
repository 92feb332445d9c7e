// Where an RTSP player of a live stream fed from RTMP starts: a PLAY that comes between two key
// frames is answered when the next key frame is packetised, the player's first video packet is
// that key frame's first (its parameter sets), and the reply's RTP-Info names exactly the
// sequence number and RTP time of the first packet it then gets on every track. A player of a
// stream (or of tracks) without video starts at once; so does one whose key frame does not come
// within the wait's bound, from the stream's current position.
#include <memory>
#include <set>

#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "rtsp/rtp_run.h"
#include "rtsp/rtsp_application.h"
#include "hub/rtmp_manager.h"
#include "output_kinds/output_kinds.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/stream_stats.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "config/rtmp_config.h"
#include "rtsp_test_util.h"

using rtsptest::bytes;

namespace {

const char kRtspUrl[] = "rtsp://127.0.0.1/live/joiner";

// An AVC decoder configuration record (High 3.1, one SPS, one PPS) as an FLV video tag body.
std::string avc_header() {
  const std::string sps = bytes({0x67, 0x64, 0x00, 0x1f, 0xac, 0xd9, 0x40, 0x50, 0x05, 0xbb});
  const std::string pps = bytes({0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0});
  std::string b =
      bytes({0x17, 0, 0, 0, 0, 1, 0x64, 0x00, 0x1f, 0xff, 0xe1, 0, static_cast<int>(sps.size())});
  b += sps;
  b += bytes({1, 0, static_cast<int>(pps.size())});
  return b + pps;
}

// One picture of one NAL unit (IDR slice for a key frame), composition offset `cts` ms.
std::string picture(bool key, int cts) {
  std::string nal = key ? bytes({0x65, 0x88, 0x84}) : bytes({0x41, 0x9a, 0x22});
  nal += std::string(40, '\x5a');
  std::string b = bytes({key ? 0x17 : 0x27, 1, 0, (cts >> 8) & 0xff, cts & 0xff});
  b += bytes({0, 0, 0, static_cast<int>(nal.size())});
  return b + nal;
}

std::string aac_frame() { return bytes({0xaf, 1, 0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c}); }

// A message as the RTMP hub hands it on: a pooled buffer the output may keep a reference on.
SharedBuffer* message(uint8_t type, uint64_t ms, const std::string& body) {
  static SharedBufferPool* pool = new SharedBufferPool();
  SharedBuffer* b = pool->make(body.size());
  b->append(body.data(), body.size());
  b->set_message_header(type, static_cast<uint32_t>(body.size()), 1, ms);
  return b;
}

// A stream published on the RTMP side: the registry makes its RTSP attachment, which the test
// feeds as the stream's hub would.
struct RtmpStream {
  RTMPSession pub{nullptr, nullptr};
  RTSPApplication* feed = nullptr;
  RtmpStream() {
    if (output_kinds().empty()) {
      OutputKind rtsp;
      rtsp.rules = &output_rules::kRtsp;
      rtsp.stats_kind = RTMP_TYPE_RTSP;
      rtsp.make = make_rtsp_attachment;
      register_output_kind(rtsp);
    }
    // Each stream ends as its publisher leaves: the next one is fresh, not held for its return.
    RTMPConfig::mLiveHold = 0;
    pub.set_tcurl("rtmp://127.0.0.1/live");
    pub.set_stream("joiner");
    if (rtmpManager.add_publisher(pub.stream_key(), &pub) != 1) return;
    rtmpManager.with_output(pub.stream_key(), RTMP_TYPE_RTSP, [this](HubOutput& out) {
      feed = RTSPApplication::of(out);
      return feed != nullptr;
    });
  }
  ~RtmpStream() { rtmpManager.delete_publisher(pub.stream_key(), &pub); }
};

// As the hub hands it: a frame taken (0) keeps the reference the hub added for it.
int put(RTSPApplication* feed, uint8_t type, uint64_t ms, const std::string& body) {
  SharedBuffer* b = message(type, ms, body);
  const int rc = feed->put_data(b);
  if (rc != 0) b->release();
  return rc;
}

struct Packet {
  int channel;
  uint16_t seq;
  uint32_t ts;
  std::string payload;
};

// What a player read: replies (text) and interleaved packets, in order.
struct Received {
  std::vector<std::string> replies;
  std::vector<Packet> packets;
  size_t packets_before_play_reply = 0;

  void add(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
      if (s[i] == '$') {
        if (i + 4 > s.size()) break;
        const size_t len = (static_cast<uint8_t>(s[i + 2]) << 8) | static_cast<uint8_t>(s[i + 3]);
        const std::string pkt = s.substr(i + 4, len);
        const int ch = static_cast<uint8_t>(s[i + 1]);
        i += 4 + len;
        if (ch % 2 != 0 || pkt.size() < 12) continue;  // RTCP
        Packet p;
        p.channel = ch;
        p.seq =
            static_cast<uint16_t>(static_cast<uint8_t>(pkt[2]) << 8 | static_cast<uint8_t>(pkt[3]));
        p.ts = static_cast<uint32_t>(static_cast<uint8_t>(pkt[4])) << 24 |
               static_cast<uint32_t>(static_cast<uint8_t>(pkt[5])) << 16 |
               static_cast<uint32_t>(static_cast<uint8_t>(pkt[6])) << 8 |
               static_cast<uint8_t>(pkt[7]);
        p.payload = pkt.substr(12);
        packets.push_back(p);
        continue;
      }
      const size_t end = s.find("\r\n\r\n", i);
      if (end == std::string::npos) break;
      std::string head = s.substr(i, end + 4 - i);
      i = end + 4;
      const size_t cl = head.find("Content-Length: ");
      if (cl != std::string::npos) i += std::stoul(head.substr(cl + 16));
      if (head.find("RTP-Info") != std::string::npos) packets_before_play_reply = packets.size();
      replies.push_back(head);
    }
  }
  const Packet* first(int channel) const {
    for (const Packet& p : packets)
      if (p.channel == channel) return &p;
    return nullptr;
  }
};

// The value of `key` ("seq", "rtptime") for the track URL ending in `control` in an RTP-Info
// header; -1 when absent.
long long rtp_info_field(const std::string& reply, const std::string& control,
                         const std::string& key) {
  const size_t at = reply.find(control + ";");
  if (at == std::string::npos) return -1;
  const size_t end = reply.find_first_of(",\r", at);
  const std::string item = reply.substr(at, end - at);
  const size_t k = item.find(";" + key + "=");
  if (k == std::string::npos) return -1;
  return std::stoll(item.substr(k + key.size() + 2));
}

struct Player {
  int fds[2] = {-1, -1};
  st_netfd_t sock = nullptr;
  std::unique_ptr<RTSPSession> session;
  int cseq = 1;
  Received got;

  Player() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    sock = st_netfd_open_socket(fds[0]);
    session.reset(new RTSPSession(sock, nullptr));
  }
  ~Player() {
    session->close();
    session.reset();
    st_netfd_close(sock);
    close(fds[1]);
  }
  void request(const std::string& line, const std::string& headers = std::string()) {
    const std::string text =
        line + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq) + "\r\n" + headers + "\r\n";
    EXPECT_EQ(0, session->recv_data(text.data(), static_cast<int>(text.size()))) << line;
  }
  void read() {
    session->send_data(true);
    got.add(rtsptest::drain(fds[1]));
  }
  void describe() { request(std::string("DESCRIBE ") + kRtspUrl); }
  // Sets up the track `control` interleaved on `channel` (RTP) and the one after it (RTCP).
  void setup(const std::string& control, size_t channel) {
    request(std::string("SETUP ") + kRtspUrl + "/" + control,
            "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(channel) + "-" +
                std::to_string(channel + 1) + "\r\n");
  }
  void play() { request(std::string("PLAY ") + kRtspUrl); }
};

// The frames the publisher sends while the players join: what each step puts, in order.
struct Step {
  // 'a' audio frame, 'p' inter picture, 'k' key picture, 'w' a pause for the hub; with the cache
  // kept, 'j' waits for the joiner and 'h' hands the cache over
  char what;
  uint64_t ms;
  int cts;
};

// The publisher's side as the stream hub drives it. With `keep_cache`, every frame put is also
// kept as the hub's GOP cache keeps it, and at an 'h' the cache from its newest key frame is handed
// over when the hub would, with the first message after the join.
struct Feeder {
  RTSPApplication* feed;
  std::vector<Step> steps;
  bool wait_for_player = true;  // frames are taken only while somebody plays or waits to
  bool keep_cache = false;
  int fed = 0;           // frames put so far
  bool at_join = false;  // reached its 'j'
  std::vector<SharedBuffer*> cache{};
};

void* feed_steps(void* arg) {
  Feeder* f = static_cast<Feeder*>(arg);
  for (int i = 0; f->wait_for_player && i < 400 && f->feed->playing_count() == 0; ++i)
    st_usleep(5000);
  for (const Step& s : f->steps) {
    if (s.what == 'w') {
      st_usleep(60 * 1000);
    } else if (s.what == 'j') {
      f->at_join = true;
      for (int i = 0; i < 400 && !f->feed->wants_cached(); ++i) st_usleep(5000);
    } else if (s.what == 'h') {
      // No pause since the frames before it: those still queued go to the joiner live.
      size_t key = f->cache.size();
      for (size_t i = f->cache.size(); i-- > 0;)
        if (f->cache[i]->frame().key) {
          key = i;
          break;
        }
      EXPECT_TRUE(f->feed->wants_cached());
      f->feed->put_cached(std::vector<SharedBuffer*>(f->cache.begin() + key, f->cache.end()));
    } else {
      SharedBuffer* b = s.what == 'a' ? message(8, s.ms, aac_frame())
                                      : message(9, s.ms, picture(s.what == 'k', s.cts));
      if (f->keep_cache) {
        b->add_ref();
        f->cache.push_back(b);
      }
      // As the hub hands it: a frame taken keeps the reference the hub added for it.
      if (f->feed->put_data(b) != 0) b->release();
      ++f->fed;
    }
  }
  st_usleep(100 * 1000);  // the hub's next passes packetise the rest
  return nullptr;
}

// The key-frame wait some tests shorten is restored after each.
class RtspPlayStart : public rtsptest::StTest {
 protected:
  void TearDown() override { RTSPSession::set_key_wait_us(RTSPSession::kKeyWaitUs); }

  // A fresh stream (the one before it ended first) with the sequence headers of its tracks: AAC
  // LC 48 kHz stereo, the AVC record above. Null when it could not be made.
  RTSPApplication* publish(bool audio, bool video) {
    stream_.reset();
    stream_.reset(new RtmpStream);
    RTSPApplication* feed = stream_->feed;
    if (feed == nullptr) return nullptr;
    if (audio && feed->put_aachdr(read_audio_config(bytes({0xaf, 0, 0x11, 0x90}))) != 0)
      return nullptr;
    if (video &&
        feed->put_spspps(read_video_config(avc_header(), 7, RTMPConfig::mCodecIdH265)) != 0)
      return nullptr;
    return feed;
  }

  std::unique_ptr<RtmpStream> stream_;
};

}  // namespace

TEST_F(RtspPlayStart, AJoinerStartsAtTheKeyFrameItsRtpInfoNames) {
  struct Case {
    const char* name;
    bool stream_video, stream_audio;
    std::vector<const char*> setups;  // controls the player sets up, channels 0, 2, ...
    std::vector<Step> steps;
    bool waits;            // the reply comes only once frames came
    bool first_key;        // its first video packet starts a key frame
    long long instant_ms;  // the RTP-Info's instant; -1 for none
  };
  const std::vector<Step> mid_gop = {{'a', 0, 0},    {'p', 33, 66}, {'a', 21, 0},   {'p', 66, 33},
                                     {'w', 0, 0},    {'a', 43, 0},  {'k', 100, 66}, {'a', 107, 0},
                                     {'p', 133, 66}, {'p', 166, 33}};
  const std::vector<Step> no_key = {{'a', 0, 0},    {'p', 33, 66}, {'a', 21, 0}, {'p', 66, 33},
                                    {'w', 0, 0},    {'w', 0, 0},   {'w', 0, 0},  {'w', 0, 0},
                                    {'p', 100, 66}, {'a', 107, 0}};
  const std::vector<const char*> both = {"streamid=0", "streamid=1"};
  const std::vector<const char*> video = {"streamid=0"};
  const std::vector<const char*> audio = {"streamid=1"};
  const Case cases[] = {
      // The newest audio frame sent before the key frame (43 ms) is older than it (100 ms).
      {"joins mid-GOP", true, true, both, mid_gop, true, true, 43},
      {"video only, mid-GOP", true, false, video, mid_gop, true, true, 100},
      // Before any frame: no instant to name.
      {"only the audio track of an A/V stream", true, true, audio, mid_gop, false, false, -1},
      {"audio-only stream", false, true, audio, mid_gop, false, false, -1},
      // Answered where the stream was when the wait ran out: audio at 21 ms, video at 66 ms.
      {"no key frame within the wait", true, true, both, no_key, true, false, 21},
  };
  RTSPSession::set_key_wait_us(150 * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPApplication* feed = publish(c.stream_audio, c.stream_video);
    ASSERT_NE(nullptr, feed);
    {
      Player p;
      p.describe();
      for (size_t i = 0; i < c.setups.size(); ++i) p.setup(c.setups[i], 2 * i);
      p.read();
      ASSERT_EQ(1 + c.setups.size(), p.got.replies.size());
      for (const std::string& r : p.got.replies) ASSERT_EQ(0u, r.find("RTSP/1.0 200 OK")) << r;

      Feeder feeder{feed, c.steps};
      st_thread_t t = st_thread_create(feed_steps, &feeder, 1, 0);
      ASSERT_NE(nullptr, t);
      p.play();
      // Answered at once, before anything was fed; else only once frames came.
      EXPECT_EQ(c.waits, feeder.fed > 0);
      EXPECT_FALSE(p.session->member().play_waiting());
      st_thread_join(t, nullptr);
      p.read();
      ASSERT_EQ(2 + c.setups.size(), p.got.replies.size());
      const std::string& play = p.got.replies.back();
      ASSERT_EQ(0u, play.find("RTSP/1.0 200 OK")) << play;
      EXPECT_EQ(0u, p.got.packets_before_play_reply) << "media ahead of the PLAY reply";
      for (size_t i = 0; i < c.setups.size(); ++i) {
        SCOPED_TRACE(c.setups[i]);
        const Packet* first = p.got.first(static_cast<int>(2 * i));
        ASSERT_NE(nullptr, first) << "no media on the track";
        EXPECT_EQ(first->seq, rtp_info_field(play, c.setups[i], "seq"));
        const bool video = std::string(c.setups[i]) == "streamid=0";
        const uint32_t clock = video ? 90000 : 48000;
        // One instant on every track's clock, and no packet the player gets is stamped before
        // it: the newest frame already sent on any track when the player started.
        if (c.instant_ms >= 0) {
          EXPECT_EQ(c.instant_ms * clock / 1000, rtp_info_field(play, c.setups[i], "rtptime"));
        }
        EXPECT_LE(rtp_info_field(play, c.setups[i], "rtptime"), first->ts);
        if (!video) continue;
        const auto* payload = reinterpret_cast<const uint8_t*>(first->payload.data());
        EXPECT_EQ(c.first_key,
                  Brennavoltique::rtp_payload_starts_key(payload, first->payload.size(), false));
        // The key frame is presented at 166 ms: its packets carry that time on the 90 kHz
        // clock.
        if (c.first_key) {
          EXPECT_EQ(166u * 90, first->ts);
        }
      }
    }
  }
}

TEST_F(RtspPlayStart, OnlyCodedFramesOfTheDescribedCodecsAreQueued) {
  RTSPApplication* feed = publish(true, true);
  ASSERT_NE(nullptr, feed);
  const int h265 = static_cast<int>(RTMPConfig::mCodecIdH265);
  struct Case {
    const char* what;
    uint8_t type;
    std::string body;
    int want;  // 0 queued, -1 audio refused, -2 video refused
  };
  const Case cases[] = {
      {"AAC frame", 8, aac_frame(), 0},
      {"AAC config", 8, bytes({0xaf, 0, 0x11, 0x90}), -1},
      {"AAC without payload", 8, bytes({0xaf, 1}), -1},
      {"MP3 frame", 8, bytes({0x2f, 0xff, 0xfb, 0x90}), -1},
      {"key picture", 9, picture(true, 66), 0},
      {"inter picture", 9, picture(false, 0), 0},
      {"AVC record", 9, avc_header(), -2},
      {"end of sequence", 9, bytes({0x17, 2, 0, 0, 0}), -2},
      {"header only", 9, bytes({0x27, 1, 0, 0, 0}), -2},
      {"H.265 picture on an H.264 stream", 9,
       bytes({0x10 | h265, 1, 0, 0, 0, 0, 0, 0, 3, 0x26, 1, 0xaf}), -2},
      {"command frame", 9, bytes({0x57, 1, 0, 0, 0, 0, 0, 0, 1, 0x09}), -2},
      {"script data", 18, bytes({2, 0, 1, 'x'}), -1},
  };
  RTSPSession::set_key_wait_us(20 * 1000);
  {
    // Frames are taken only while a player plays (its PLAY answered once the wait ran out).
    Player p;
    p.describe();
    p.setup("streamid=0", 0);
    p.play();
    ASSERT_GT(feed->playing_count(), 0);
    size_t queued = 0;
    for (const Case& c : cases) {
      EXPECT_EQ(c.want, put(feed, c.type, 40, c.body)) << c.what;
      if (c.want == 0) ++queued;
    }
    EXPECT_EQ(queued, feed->feed_size());
  }
}

// A player that joins between two key frames starts at once from the cached key frame: its own
// packets of the cached frames come first, numbered so that the live packets follow them without
// a gap (and with the numbers every other player of the stream gets), and its RTP-Info names the
// first of them. Cached frames still queued for packetising when the cache comes reach it live,
// once.
TEST_F(RtspPlayStart, AJoinerMidGopStartsFromTheCachedKeyFrame) {
  struct Case {
    const char* name;
    bool other_player;  // another player plays from the stream's first key frame
    std::vector<Step> steps;
    size_t pictures;  // pictures the joiner gets
  };
  // Decode order I P B (presented at 66, 166 and 99 ms), as a clip with B-frames has it.
  const std::vector<Step> before = {{'k', 0, 66}, {'a', 10, 0},  {'p', 33, 133},
                                    {'a', 31, 0}, {'p', 66, 33}, {'w', 0, 0}};
  auto with = [&before](std::vector<Step> rest) {
    std::vector<Step> s = before;
    s.insert(s.end(), rest.begin(), rest.end());
    return s;
  };
  const Case cases[] = {
      {"nobody played before", false,
       with({{'j', 0, 0}, {'h', 0, 0}, {'p', 100, 33}, {'a', 95, 0}, {'w', 0, 0}}), 4},
      {"another player plays, two cached frames still queued", true,
       with({{'j', 0, 0},
             {'a', 52, 0},
             {'p', 100, 33},
             {'h', 0, 0},
             {'p', 133, 66},
             {'a', 95, 0},
             {'w', 0, 0}}),
       5},
  };
  RTSPSession::set_key_wait_us(2000 * 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPApplication* feed = publish(true, true);
    ASSERT_NE(nullptr, feed);
    Feeder feeder{feed, c.steps, c.other_player, true};
    {
      auto set_up = [](Player& p) {
        p.describe();
        p.setup("streamid=0", 0);
        p.setup("streamid=1", 2);
      };
      Player other, joiner;
      if (c.other_player) set_up(other);
      set_up(joiner);
      st_thread_t t = st_thread_create(feed_steps, &feeder, 1, 0);
      ASSERT_NE(nullptr, t);
      if (c.other_player) other.play();
      for (int i = 0; i < 400 && !feeder.at_join; ++i) st_usleep(5000);
      ASSERT_TRUE(feeder.at_join);
      joiner.play();
      EXPECT_FALSE(joiner.session->member().play_waiting());
      st_thread_join(t, nullptr);
      other.read();
      joiner.read();
      const std::string& play = joiner.got.replies.back();
      ASSERT_EQ(0u, play.find("RTSP/1.0 200 OK")) << play;
      EXPECT_EQ(0u, joiner.got.packets_before_play_reply) << "media ahead of the PLAY reply";
      for (int ch : {0, 2}) {
        SCOPED_TRACE(ch);
        const char* control = ch == 0 ? "streamid=0" : "streamid=1";
        std::vector<const Packet*> mine, theirs;
        for (const Packet& p : joiner.got.packets)
          if (p.channel == ch) mine.push_back(&p);
        for (const Packet& p : other.got.packets)
          if (p.channel == ch) theirs.push_back(&p);
        ASSERT_FALSE(mine.empty());
        EXPECT_EQ(mine.front()->seq, rtp_info_field(play, control, "seq"));
        EXPECT_EQ(mine.front()->ts, rtp_info_field(play, control, "rtptime"));
        for (size_t i = 1; i < mine.size(); ++i)
          EXPECT_EQ(static_cast<uint16_t>(mine[i - 1]->seq + 1), mine[i]->seq) << "packet " << i;
        // The joiner's packets are the very ones the other player got for the same frames:
        // the same numbers, times and bytes, each frame once.
        if (c.other_player) {
          ASSERT_GE(theirs.size(), mine.size());
          const size_t skip = theirs.size() - mine.size();
          for (size_t i = 0; i < mine.size(); ++i) {
            EXPECT_EQ(theirs[skip + i]->seq, mine[i]->seq) << "packet " << i;
            EXPECT_EQ(theirs[skip + i]->ts, mine[i]->ts) << "packet " << i;
            EXPECT_EQ(theirs[skip + i]->payload, mine[i]->payload) << "packet " << i;
          }
        }
        if (ch != 0) continue;
        // The cached key frame, behind the parameter sets, presented at 66 ms.
        const auto* payload = reinterpret_cast<const uint8_t*>(mine.front()->payload.data());
        EXPECT_TRUE(
            Brennavoltique::rtp_payload_starts_key(payload, mine.front()->payload.size(), false));
        EXPECT_EQ(66u * 90, mine.front()->ts);
        // Each picture once: its packets together, none of them again later.
        std::set<uint32_t> times;
        size_t runs = 0;
        for (size_t i = 0; i < mine.size(); ++i) {
          times.insert(mine[i]->ts);
          if (i == 0 || mine[i]->ts != mine[i - 1]->ts) ++runs;
        }
        EXPECT_EQ(c.pictures, times.size());
        EXPECT_EQ(c.pictures, runs);
      }
    }
    for (SharedBuffer* b : feeder.cache) b->release();
  }
}

// No packet a joiner gets is older than the instant its RTP-Info names, however the frames before
// its PLAY went: queued for players that have all left since, or passed over because the queue
// was full while older frames in it were still waiting for the hub.
TEST_F(RtspPlayStart, AJoinerGetsNothingOlderThanItsRtpInfoInstant) {
  struct Case {
    const char* name;
    size_t queued;      // frames put for the first player without a pass of the hub
    bool first_leaves;  // the first player leaves before the hub's pass
  };
  const Case cases[] = {
      {"frames queued for a player that left", 3, true},
      {"a frame passed over behind a full queue", RtmpFeed::kMaxMessages + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RTSPApplication* feed = publish(true, false);
    ASSERT_NE(nullptr, feed);
    auto set_up = [](Player& p) {
      p.describe();
      p.setup("streamid=1", 0);
      p.play();
    };
    uint64_t ms = 0;
    std::unique_ptr<Player> first(new Player);
    set_up(*first);
    put(feed, 8, ms, aac_frame());
    st_usleep(60 * 1000);  // the hub packetises it
    // From here on no pass of the hub until the joiner has played.
    for (size_t i = 0; i < c.queued; ++i) put(feed, 8, ms += 21, aac_frame());
    if (c.first_leaves) {
      first.reset();
      put(feed, 8, ms += 21, aac_frame());
    }
    Player joiner;
    set_up(joiner);
    put(feed, 8, ms += 21, aac_frame());
    st_usleep(60 * 1000);
    joiner.read();
    const std::string& play = joiner.got.replies.back();
    ASSERT_EQ(0u, play.find("RTSP/1.0 200 OK")) << play;
    const Packet* got = joiner.got.first(0);
    ASSERT_NE(nullptr, got) << "no media";
    EXPECT_EQ(got->seq, rtp_info_field(play, "streamid=1", "seq"));
    EXPECT_LE(rtp_info_field(play, "streamid=1", "rtptime"), got->ts);
    first.reset();
  }
}
