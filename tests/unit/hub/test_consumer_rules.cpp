// The fan-out's per-consumer rules, as one table over recording fakes of every consumer kind (RTMP
// player, relay forward, gateway link, HTTP-FLV session, HLS, DASH, RTSP output), fed by a real
// RTMP publisher (the stream gets an RTSP output fed from its frames) and by the publisher of an
// RTSP push (whose RTSP output serves its own packets, never the frames converted from them): which messages each consumer gets, in which order, with which
// header times, whether the hub took a reference for it, live or from the GOP cache.
#include <gtest/gtest.h>
#include <st.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hub/consumer_rules.h"
#include "hub/hub_outputs.h"
#include "hub/rtmp_application.h"
#include "output_kinds/output_kinds.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "stream_model/loss_ledger.h"
#include "config/rtmp_config.h"
#include "unit/hub/hub_test_util.h"

namespace {

using hubtest::ensure_st;

// Every message of the scenario carries its name in its last payload byte.
std::string label_of(const SharedBuffer* b) {
  static const std::map<char, std::string> names = {
      {'v', "vseq"}, {'a', "aseq"}, {'b', "aseq2"}, {'K', "K1"}, {'L', "K2"},
      {'P', "P1"},   {'Q', "P2"},   {'1', "A1"},    {'2', "A2"}, {'3', "A3"}};
  auto it = names.find(static_cast<char>(b->data()[b->size() - 1]));
  return it == names.end() ? "?" : it->second;
}

// What one consumer was handed, in order, and the buffers it keeps (given back when it goes).
struct Recorder {
  Recorder() { live().push_back(this); }
  virtual ~Recorder() { live().erase(std::find(live().begin(), live().end(), this)); }
  static std::vector<Recorder*>& live() {
    static std::vector<Recorder*> all;
    return all;
  }
  std::vector<std::string> got;
  std::vector<SharedBuffer*> held;
  RTMPApplication* hub = nullptr;
  bool keeps = false;
  void frame(SharedBuffer* b) {
    got.push_back(label_of(b));
    if (keeps) held.push_back(b);
  }
  void header(const char* what, uint64_t ts, bool timed = true) {
    got.push_back(timed ? std::string(what) + "@" + std::to_string(ts) : std::string(what));
  }
  // The consumer lets go of what it kept, as a real one does when it sends or drops its queue.
  void release() {
    for (SharedBuffer* b : held) b->release();
    held.clear();
  }
};

class FakePlayer : public HubViewer, public Recorder {
 public:
  FakePlayer() { keeps = true; }
  void set_application(RTMPHubLink* app) override { hub = static_cast<RTMPApplication*>(app); }
  int put_rtmp(uint8_t type, const std::string&, uint64_t ts) override {
    if (type == 18)
      got.push_back("meta");
    else
      header(type == 8 ? "ahdr" : "vhdr", ts);
    return 0;
  }
  int put_data(SharedBuffer* b, bool) override {
    frame(b);
    return 0;
  }
  // A cached frame shows the time it is sent with ("K1@t").
  int put_cached(SharedBuffer* b, uint64_t ts, int32_t) override {
    frame(b);
    got.back() += "@" + std::to_string(ts);
    return 0;
  }
  std::string get_info(bool) override { return "fake-player"; }
  void stream_ended() override { got.push_back("unpublished"); }
  void stream_began() override { got.push_back("published"); }
};

class FakeRelay : public HubRelay, public Recorder {
 public:
  explicit FakeRelay(RTMPApplication* app) {
    hub = app;
    keeps = true;
  }
  bool is_close() override { return false; }
  bool is_ready() const override { return true; }
  void expire_unready() override {}
  bool is_aachdr() const override { return aac_; }
  void has_aachdr() override { aac_ = true; }
  bool is_spspps() const override { return video_; }
  void has_spspps() override { video_ = true; }
  uint32_t media_stream_id() const override { return 1; }
  void put_rtmp(uint8_t type, uint32_t, const std::string&, uint64_t ts, int cs) override {
    EXPECT_EQ(cs, type == 8 ? 6 : 7) << "headers go on the media chunk streams";
    header(type == 8 ? "ahdr" : "vhdr", ts);
  }
  int put_data(SharedBuffer* b, bool) override {
    frame(b);
    return 0;
  }
  std::string get_info(bool) override { return "fake-relay"; }
  std::string get_url() const override { return "198.51.100.1:1935"; }
  std::string get_rewrite() const override { return "false"; }
  // The hub ends it: whatever it queued goes back, as a real client's queue does.
  int disconnect() override {
    release();
    return 0;
  }
  // The test reads what it got after the hub has ended it.
  std::vector<std::string>* copy_to = nullptr;
  ~FakeRelay() override {
    if (copy_to) *copy_to = got;
  }

 private:
  bool aac_ = false, video_ = false;
};

class FakeFlv : public HubViewer, public Recorder {
 public:
  FakeFlv() { keeps = true; }
  void set_application(RTMPHubLink* app) override { hub = static_cast<RTMPApplication*>(app); }
  int put_rtmp(uint8_t type, const std::string&, uint64_t ts) override {
    if (type == 8 || type == 9) header(type == 8 ? "ahdr" : "vhdr", ts);
    return 0;
  }
  int put_data(SharedBuffer* b, bool flush) override {
    frame(b);
    if (flush) got.back() += "!";
    return 0;
  }
  // A cached frame is written as a tag of its own (a copy), stamped as the hub says.
  int put_cached(SharedBuffer* b, uint64_t ts, int32_t) override {
    got.push_back(label_of(b) + "@" + std::to_string(ts));
    return 1;
  }
  void stream_ended() override { got.push_back("flush"); }
  std::string get_info(bool) override { return "fake-flv"; }
};

// HLS, DASH and the RTSP output take the headers themselves and say whether they accepted one.
template <class Base>
class FakeOutput : public Base, public Recorder {
 public:
  FakeOutput(RTMPApplication* app, bool keep, std::vector<std::string>* copy_to)
      : copy_to_(copy_to) {
    hub = app;
    keeps = keep;
  }
  ~FakeOutput() override {
    *copy_to_ = got;
    release();  // as a packager gives back its queued frames when it is deleted
  }
  bool is_aachdr() const override { return aac_; }
  bool is_spspps() const override { return video_; }
  int put_aachdr(const AudioDecoderConfig& c) override {
    header("ahdr", 0, false);
    aac_ = c.body.size() > 3;
    return aac_ ? 0 : -1;
  }
  int put_spspps(const VideoDecoderConfig& c) override {
    header("vhdr", 0, false);
    video_ = c.flv_codec == 7;
    return video_ ? 0 : -1;
  }
  int put_data(SharedBuffer* b) override {
    frame(b);
    return 0;
  }
  void end_of_stream() override { got.push_back("ended"); }
  std::string get_info() override { return "fake-output"; }

 private:
  std::vector<std::string>* copy_to_;
  bool aac_ = false, video_ = false;
};

// One output of a registered kind: joins with the metadata, and leaves and counts its viewers as
// an output that registered with its side does.
class FakeKindOutput : public FakeOutput<HubOutput> {
 public:
  FakeKindOutput(RTMPApplication* app, bool keep, std::vector<std::string>* copy_to,
                 const char* kind)
      : FakeOutput(app, keep, copy_to), kind_(kind) {}
  int add_track(const amf_object_t&) override { return 0; }
  void close() override { closed = true; }
  std::string viewer_count() override { return std::string(kind_) + ":0"; }
  bool closed = false;

 private:
  const char* kind_;
};

// The output kinds, one row each in the order of the registry (which is the order they are fed):
// the real row's rules and statistics kind, with a recording fake for its factory, and what the
// test expects of it. A new output kind is one row here.
struct OutputRow {
  const char* kind;
  const ConsumerRules* rules;
  int stats_kind;
  bool keeps;  // it keeps the frames it is handed by reference
};
// Every kind is fed whichever side publishes: an RTSP push's players are served from the hub too.
const OutputRow kOutputRows[] = {
    {"hls", &output_rules::kHls, RTMP_TYPE_HLS, true},
    {"dash", &output_rules::kDash, RTMP_TYPE_DASH, true},
    {"rtsp", &output_rules::kRtsp, RTMP_TYPE_RTSP, true},
};
constexpr size_t kOutputKinds = sizeof(kOutputRows) / sizeof(kOutputRows[0]);

// What each kind got, filled as the hub lets the owned ones go.
std::vector<std::string> g_outputs[kOutputKinds];
std::vector<std::string> g_relay, g_link;

// The publisher of an RTSP push as the hub sees it: its frames come in as an RTMP publisher's do.
class RtspPush : public RTMPSession {
 public:
  RtspPush() : RTMPSession(nullptr, nullptr) {}
  Side side() const override { return Side::kRtsp; }
};

struct Scenario {
  bool real_publisher;
  bool gop_cache;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) {
  return os << (s.real_publisher ? "rtmp publisher" : "socketless publisher")
            << (s.gop_cache ? ", gop cache" : ", no gop cache");
}

class ConsumerRulesTest : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    ensure_st();
    RTMPConfig::resetDefaults();
    RTMPConfig::mHttpEnable = true;
    RTMPConfig::mRtspEnable = true;
    RTMPConfig::mEnableGop = GetParam().gop_cache;
    for (size_t i = 0; i < kOutputKinds; ++i) {
      OutputKind k;
      k.rules = kOutputRows[i].rules;
      k.stats_kind = kOutputRows[i].stats_kind;
      k.make = [i](const OutputJoin& j) -> std::unique_ptr<HubOutput> {
        const OutputRow& row = kOutputRows[i];
        return std::unique_ptr<HubOutput>(new FakeKindOutput(static_cast<RTMPApplication*>(j.hub),
                                                             row.rules->keeps_reference,
                                                             &g_outputs[i], row.kind));
      };
      register_output_kind(k);
    }
    for (auto& v : g_outputs) v.clear();
    g_relay.clear();
    g_link.clear();
    buffers_before_ = SharedBuffer::bufcount;
    if (GetParam().real_publisher) {
      // A publisher with a connection: the hub treats it as an RTMP feed.
      ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
      sock_ = st_netfd_open_socket(fds_[0]);
      ASSERT_NE(nullptr, sock_);
    }
    pub_ = GetParam().real_publisher ? new RTMPSession(sock_, nullptr) : new RtspPush();
    ASSERT_EQ(!GetParam().real_publisher, pub_->side() == HubPublisher::Side::kRtsp);
    pub_->set_tcurl("rtmp://h/live");
    pub_->set_stream("cam");
    hub_.reset(new RTMPApplication());
    hub_->inital();
    hub_->set_url("rtmp://h/live/cam");
    hub_->add_publisher(pub_);
  }

  void TearDown() override { finish(); }

  // Detaches and ends every consumer and the publisher (once).
  void finish() {
    if (finished_) return;
    finished_ = true;
    // As a closing session: its queue goes back first, then it leaves (and forgets the hub).
    player_.release();
    hub_->delete_viewer(&player_);
    EXPECT_EQ(nullptr, player_.hub);
    flv_.release();
    hub_->delete_viewer(&flv_);
    EXPECT_EQ(nullptr, flv_.hub);
    hub_->delete_publisher(pub_);  // ends the relays: what they kept comes back
    hub_.reset();                  // deletes the outputs: theirs comes back too
    pub_->free_data();
    pub_->free_shared_cache();
    delete pub_;
    if (sock_) {
      st_netfd_close(sock_);
      ::close(fds_[1]);
    }
    EXPECT_EQ(buffers_before_, SharedBuffer::bufcount) << "every buffer went home";
    clear_output_kinds();
    RTMPConfig::resetDefaults();
  }

  void attach_all() {
    hub_->add_viewer(&player_, viewer_kinds::kRtmpPlayer);
    hub_->add_viewer(&flv_, viewer_kinds::kFlv);
    auto* relay = new FakeRelay(hub_.get());
    relay->copy_to = &g_relay;
    EXPECT_EQ(nullptr, hub_->add_forward(relay_ptr(relay)));
    auto* link = new FakeRelay(hub_.get());
    link->copy_to = &g_link;
    hub_->set_webrtc_link(relay_ptr(link));
  }

  // One message of the publisher from its own pool, as the chunk reader takes it; checks the
  // references the hub took for it: one per keeping consumer that got it now, one for the cache,
  // next to the reader's own, which it then lets go of.
  void send(std::vector<uint8_t> body, uint64_t ts, bool video) {
    SharedBuffer* b = pub_->get_shared_cache(body.size());
    ASSERT_NE(nullptr, b);
    b->append(body.data(), body.size());
    b->msg_timestamp = ts;
    const bool kept = video ? hub_->dispatch_video(b) : hub_->dispatch_audio(b);
    uint32_t want = 0;
    for (Recorder* r : Recorder::live())
      if (r->keeps && !r->held.empty() && r->held.back() == b) ++want;
    if (GetParam().gop_cache && (video || hub_->has_video())) ++want;
    EXPECT_EQ(want + 1, b->ref_count()) << label_of(b);
    EXPECT_EQ(want > 0, kept) << label_of(b);
    pub_->put_shared_cache(b);
  }

  void run_scenario() {
    send({0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1f, 'v'}, 1000, true);
    send({0xAF, 0x00, 0x12, 0x10, 'a'}, 1000, false);
    send({0x17, 0x01, 0, 0, 0, 'K'}, 1000, true);
    attach_all();  // players, FLV and relays join in the middle of a GOP
    send({0xAF, 0x01, '1'}, 1010, false);
    send({0x27, 0x01, 0, 0, 0, 'P'}, 1040, true);
    send({0x17, 0x01, 0, 0, 0, 'L'}, 1080, true);
    send({0xAF, 0x01, '2'}, 1090, false);
    send({0x27, 0x01, 0, 0, 0, 'Q'}, 1120, true);
    send({0xAF, 0x00, 0x11, 0x90, 'b'}, 1130, false);  // a new AAC header mid-stream
    send({0xAF, 0x01, '3'}, 1140, false);
  }

  int fds_[2] = {-1, -1};
  st_netfd_t sock_ = nullptr;
  RTMPSession* pub_ = nullptr;
  std::unique_ptr<RTMPApplication> hub_;
  FakePlayer player_;
  FakeFlv flv_;
  uint64_t buffers_before_ = 0;
  bool finished_ = false;
};

// One row per consumer kind: the rules it is fed by, whether it keeps buffers by reference, and
// what it gets, in order ("vhdr@t": video header stamped t; "!": flushed at once).
struct Row {
  const char* kind;
  const ConsumerRules* rules;
  bool keeps;
  std::vector<std::string> want;
};

TEST_P(ConsumerRulesTest, EveryKindGetsItsHeadersFirstThenItsFrames) {
  run_scenario();
  using V = std::vector<std::string>;
  // Joined mid-GOP: a live viewer starts at the next key frame, video header stamped as its kind
  // stamps it and the AAC header just ahead of the first audio after it; with the cache every
  // viewer kind gets the cached pictures from the cached key frame on at once, squeezed into the
  // milliseconds before the live frame that started it (so it plays through them to the live
  // edge), the cached audio from before that frame left out, the AAC header stamped just ahead of
  // the cached key frame, and is live from there.
  // A player joining a published stream gets the metadata at once, before any media.
  const V live_player = {"meta", "vhdr@1080", "K2", "ahdr@1070", "A2", "P2", "ahdr@1110", "A3"};
  const V cache_player = {"meta", "vhdr@1039", "ahdr@1019", "K1@1039",   "P1",
                          "K2",   "A2",        "P2",        "ahdr@1110", "A3"};
  const V live_flv = {"vhdr@0", "K2", "ahdr@1070", "A2", "P2", "ahdr@1110", "A3"};
  const V cache_flv = {"vhdr@0", "ahdr@1019", "K1@1039", "P1",       "K2",
                       "A2",     "P2",        "ahdr@1110", "A3"};
  // Packagers and the RTSP output exist from the publish on, take headers themselves and do not
  // wait for a key frame or for the video header before audio.
  // The publisher's leaving reaches them as the end of the stream.
  const V outputs = {"vhdr", "vseq", "ahdr", "aseq", "K1",    "A1", "P1",
                     "K2",   "A2",   "P2",   "ahdr", "aseq2", "A3", "ended"};
  const std::vector<Row> rows = {
      {"rtmp player", &consumer_rules::kRtmpPlayer, true,
       GetParam().gop_cache ? cache_player : live_player},
      {"gateway link",
       &consumer_rules::kRelay,
       true,
       {"vhdr@1060", "K2", "ahdr@1070", "A2", "P2", "ahdr@1110", "A3"}},
      {"relay forward",
       &consumer_rules::kRelay,
       true,
       {"vhdr@1060", "K2", "ahdr@1070", "A2", "P2", "ahdr@1110", "A3"}},
      {"http-flv", &consumer_rules::kFlv, true, GetParam().gop_cache ? cache_flv : live_flv},
  };
  std::vector<Row> all = rows;
  for (const OutputRow& o : kOutputRows)
    all.push_back({o.kind, o.rules, o.keeps, outputs});
  finish();  // ends the consumers the hub owns, which hands over what they got
  std::vector<const V*> got = {&player_.got, &g_link, &g_relay, &flv_.got};
  for (const V& v : g_outputs) got.push_back(&v);
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].keeps, all[i].rules->keeps_reference) << all[i].kind;
    EXPECT_EQ(all[i].want, *got[i]) << all[i].kind;
  }
}

// Consumers that are there before the publisher's first headers get each header once (sent as
// their header, not again as a frame), and FLV sessions are flushed when the publisher leaves, as
// no later frame will wake their batched senders.
TEST_P(ConsumerRulesTest, HeadersOnceFromTheStartAndFlushAtTheEnd) {
  attach_all();
  send({0x17, 0x00, 0, 0, 0, 1, 0x64, 0, 0x1f, 'v'}, 0, true);
  send({0xAF, 0x00, 0x12, 0x10, 'a'}, 0, false);
  send({0x17, 0x01, 0, 0, 0, 'K'}, 40, true);
  send({0xAF, 0x01, '1'}, 50, false);
  hub_->delete_publisher(pub_);
  // No metadata: the publisher sent none and nothing of the stream was known when the player came,
  // and an empty onMetaData would only show up as a stream of its own in some players.
  EXPECT_EQ((std::vector<std::string>{"vhdr@0", "ahdr@0", "K1", "A1", "unpublished"}), player_.got);
  EXPECT_EQ((std::vector<std::string>{"vhdr@0", "ahdr@0", "K1", "A1", "flush"}), flv_.got);
}

// An audio-only stream: nobody waits for a video header, and an FLV session is flushed at once.
TEST_P(ConsumerRulesTest, AudioOnlyStreamNeedsNoVideoHeader) {
  send({0xAF, 0x00, 0x12, 0x10, 'a'}, 0, false);
  attach_all();
  send({0xAF, 0x01, '1'}, 10, false);
  send({0xAF, 0x01, '2'}, 30, false);
  EXPECT_EQ((std::vector<std::string>{"meta", "ahdr@0", "A1", "A2"}), player_.got);
  EXPECT_EQ((std::vector<std::string>{"ahdr@0", "A1!", "A2!"}), flv_.got);
}

// A header an output refuses (an empty AAC sequence header) is offered to it once, not again with
// every frame, nor when the publisher repeats it; a new one is. The frames no output could take
// are said once for the stream, named without its key, and once with their number when the
// publisher leaves, in the loss ledger too.
TEST_P(ConsumerRulesTest, ARefusedHeaderIsOfferedOnceAndItsFramesCountedOncePerStream) {
  loss_ledger::clear();
  testing::internal::CaptureStderr();
  send({0xAF, 0x01, '1'}, 0, false);  // before any header
  send({0xAF, 0x00}, 10, false);      // the empty header
  for (int i = 0; i < 3; ++i) send({0xAF, 0x01, '1'}, 20 + 10 * i, false);
  send({0xAF, 0x00}, 50, false);  // repeated as it was
  for (int i = 0; i < 2; ++i) send({0xAF, 0x01, '1'}, 60 + 10 * i, false);
  send({0xAF, 0x00, 0x12, 0x10, 'a'}, 80, false);  // a usable one
  send({0xAF, 0x01, '2'}, 90, false);
  hub_->delete_publisher(pub_);
  const std::string err = testing::internal::GetCapturedStderr();
  finish();
  const std::vector<std::string> want = {"ahdr", "ahdr", "aseq", "A2", "ended"};
  for (size_t i = 0; i < kOutputKinds; ++i) EXPECT_EQ(want, g_outputs[i]) << kOutputRows[i].kind;
  auto count = [&err](const std::string& text) {
    size_t n = 0;
    for (size_t at = err.find(text); at != std::string::npos; at = err.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(1u, count("_default_/live/cam: audio frames with no header")) << err;
  EXPECT_EQ(1u, count("_default_/live/cam: audio frames with a header that cannot be read")) << err;
  EXPECT_EQ(1u, count("_default_/live/cam lost: 6 audio frames (1 with no header, 5 with a header "
                      "that cannot be read)"))
      << err;
  EXPECT_EQ(1u, loss_ledger::count());
  EXPECT_NE(std::string::npos, loss_ledger::summary().find("_default_/live/cam outputs: 6 audio"));
  loss_ledger::clear();
}

INSTANTIATE_TEST_SUITE_P(Publishers, ConsumerRulesTest,
                         ::testing::Values(Scenario{true, false}, Scenario{true, true},
                                           Scenario{false, false}, Scenario{false, true}));

}  // namespace
