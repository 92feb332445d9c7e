// The RTMP session without a socket: the roles and registrations of sessions driven command by
// command, with their replies read back from the send queue. (The same replies as a network client
// sees them are checked end to end in tests/e2e/test_rtmp_commands.py.)
#include <gtest/gtest.h>
#include <st.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "media/flv_codec_params.h"
#include "media/amf0.h"
#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_server.h"
#include "rtmp/rtmp_session.h"
#include "pacing/batch_pace.h"
#include "runtime/byte_order.h"
#include "config/rtmp_config.h"
#include "runtime/stopwatch.h"

namespace {

std::string hex(const uint8_t* p, size_t n) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

}  // namespace

TEST(FlvTagHeader, AudioAndVideoBodiesOfTheSocketlessPublisher) {
  uint8_t a[kFlvAudioHeaderSize];
  flv_audio_tag_header(aacCodec{10, 3, 1, 1, 0, 0, 0}, a);
  EXPECT_EQ(hex(a, sizeof a), "AF 00");
  // A rate the FLV field cannot name must not leak into the AAC format nibble.
  flv_audio_tag_header(aacCodec{10, 4, 1, 1, 1, 0, 0}, a);
  EXPECT_EQ(hex(a, sizeof a), "A3 01");

  struct Case {
    avcCodec codec;
    std::string bytes;
  };
  const Case cases[] = {
      {{1, 7, 1, 1040, 1000}, "17 01 00 00 28"},
      {{2, 7, 1, 960, 1000}, "27 01 FF FF D8"},  // composition time -40
      {{1, 12, 0, 0, 0}, "1C 00 00 00 00"},
  };
  for (const Case& c : cases) {
    uint8_t v[kFlvVideoHeaderSize];
    flv_video_tag_header(c.codec, v);
    EXPECT_EQ(hex(v, sizeof v), c.bytes);
  }
}

namespace {

// One reply as the peer would read it.
struct Reply {
  uint8_t type;
  uint32_t stream;
  std::vector<AMFValue> values;  // command and data messages
  std::string body;
};

// A socketless session driven the way the chunk reader drives a connection.
class Scripted {
 public:
  Scripted() : s(new RTMPSession(nullptr, nullptr)) {}
  ~Scripted() { finish(); }

  // Hands one AMF0 command to handle_message; false (and `error`) when the session refuses.
  bool command(const std::string& name, double tid, const std::vector<AMFValue>& args,
               uint32_t stream = 0) {
    RtmpEncoder enc;
    AMF_Utils::amf_write(enc, name);
    AMF_Utils::amf_write(enc, tid);
    for (const AMFValue& v : args) AMF_Utils::amf_write(enc, v);
    return message(20, enc.buf, stream);
  }

  bool message(uint8_t type, const std::string& payload, uint32_t stream, uint64_t ts = 0) {
    SharedBuffer* body = s->get_shared_cache(payload.size());
    EXPECT_NE(nullptr, body);
    body->append(payload.data(), payload.size());
    RtmpMessage msg;
    msg.type_id = type;
    msg.length = payload.size();
    msg.stream_id = stream;
    msg.timestamp = ts;
    msg.body = body;
    bool kept = false;
    error.clear();
    bool ok = true;
    try {
      s->handle_message(&msg, 3, kept);
    } catch (const std::runtime_error& e) {
      error = e.what();
      ok = false;
    }
    if (!kept) {
      body->reset();
      s->put_shared_cache(body);
    }
    return ok;
  }

  void connect() {
    amf_object_t obj;
    obj["app"] = AMFValue("live");
    obj["tcUrl"] = AMFValue("rtmp://h:1935/live");
    ASSERT_TRUE(command("connect", 1, {AMFValue(obj)})) << error;
    replies();
  }

  // The queued messages, decoded, and the queue emptied. Every reply after "connect" fits one
  // chunk at the announced chunk size.
  std::vector<Reply> replies() {
    std::vector<Reply> out;
    for (SharedBuffer* b : s->send_queue) {
      const std::string& w = b->prebuilt_chunks;
      Reply r;
      r.type = static_cast<uint8_t>(w.at(7));
      r.stream = uint8_t(w[8]) | uint8_t(w[9]) << 8 | uint8_t(w[10]) << 16 |
                 uint32_t(uint8_t(w[11])) << 24;
      const size_t len = uint8_t(w[4]) << 16 | uint8_t(w[5]) << 8 | uint8_t(w[6]);
      // Before "connect" is answered the chunk size is still 128: a longer reply (a refusal)
      // comes in several chunks, each after the first behind a one-byte header.
      for (size_t at = 12; at < w.size(); at += s->out_chunk_size + 1) {
        const size_t n = std::min<size_t>(s->out_chunk_size, w.size() - at);
        r.body += w.substr(at, n);
      }
      EXPECT_EQ(len, r.body.size());
      if (r.type == 18 || r.type == 20) {
        RtmpDecoder dec;
        dec.buf = r.body;
        while (dec.pos < dec.buf.size()) r.values.push_back(AMF_Utils::amf_load(dec));
      }
      out.push_back(r);
    }
    s->free_data();
    return out;
  }

  // The onStatus codes among the replies.
  std::vector<std::string> codes() {
    std::vector<std::string> out;
    for (const Reply& r : replies())
      if (r.values.size() >= 4 && r.values[0].as_string() == "onStatus")
        out.push_back(rtmp_get(r.values[3].as_object(), "code", AMFValue("")).as_string());
    return out;
  }

  void finish() {
    if (!s) return;
    s->close();
    delete s;
    s = nullptr;
  }

  RTMPSession* s;
  std::string error;
};

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static const bool st = st_init() == 0;
    ASSERT_TRUE(st);
    RTMPConfig::resetDefaults();
    RTMPConfig::mHttpEnable = false;
    RTMPConfig::mRtspEnable = false;
    // A stream goes as soon as its sessions do: what is checked is that they leave nothing.
    RTMPConfig::mLiveHold = 0;
    RTMPSession::set_auth_function(&SessionTest::auth);
    asked.clear();
    admit_publisher = "cam";
    admit_players = true;
    // An idle process: the stream's log is flushed with every frame.
    BatchPace::reset();
    BatchPace::set_cpu_clock([]() -> int64_t { return 0; });
  }
  void TearDown() override {
    BatchPace::set_cpu_clock(nullptr);
    BatchPace::reset();
    RTMPSession::set_auth_function(nullptr);
    EXPECT_TRUE(rtmpManager.get_all_application().empty()) << "a session stayed registered";
    RTMPConfig::resetDefaults();
  }

  // Every player is admitted; publishers of `admit_publisher` only.
  static bool auth(const std::string& kind, const std::string& role, const std::string& path) {
    asked.push_back(kind + " " + role + " " + path);
    if (role == "player") return admit_players;
    return path.compare(0, 6 + admit_publisher.size(), "/live/" + admit_publisher) == 0;
  }
  static std::vector<std::string> asked;
  static std::string admit_publisher;
  static bool admit_players;

  static AMFValue null() { return AMFValue(AMF_NULL); }
  static AMFValue str(const char* s) { return AMFValue(s); }
};

std::vector<std::string> SessionTest::asked;
std::string SessionTest::admit_publisher;
bool SessionTest::admit_players = true;

}  // namespace

TEST_F(SessionTest, RolesStayAndEveryRegistrationIsUndoneAtClose) {
  Scripted player;
  player.connect();
  ASSERT_TRUE(player.command("play", 0, {null(), str("cam")}, 1)) << player.error;
  EXPECT_EQ(player.codes(),
            (std::vector<std::string>{"NetStream.Play.Reset", "NetStream.Play.Start"}));
  EXPECT_TRUE(player.s->get_info(false).rfind("rtmp-player(obj: 0x", 0) == 0);

  // A player cannot publish, nor switch to another stream: both are refused with a status and
  // nothing is registered.
  ASSERT_TRUE(player.command("publish", 2, {null(), str("cam")}, 1));
  EXPECT_EQ(player.codes(), std::vector<std::string>{"NetStream.Publish.Denied"});
  ASSERT_TRUE(player.command("FCPublish", 3, {null(), str("other")}));
  EXPECT_EQ(player.codes(), std::vector<std::string>{"NetStream.Publish.Denied"});
  ASSERT_TRUE(player.command("play", 0, {null(), str("other")}, 1));
  EXPECT_EQ(player.codes(), std::vector<std::string>{"NetStream.Play.Failed"});
  EXPECT_FALSE(rtmpManager.has_publisher("rtmp://_default_/live/cam"));
  EXPECT_EQ(rtmpManager.get_all_application(),
            std::deque<std::string>{"rtmp://_default_/live/cam"});

  // A publisher cannot start playing.
  Scripted pub;
  pub.connect();
  ASSERT_TRUE(pub.command("publish", 2, {null(), str("cam?key=1")}, 1)) << pub.error;
  EXPECT_EQ(pub.codes(), std::vector<std::string>{"NetStream.Publish.Start"});
  ASSERT_TRUE(pub.command("play", 0, {null(), str("cam")}, 1));
  EXPECT_EQ(pub.codes(), std::vector<std::string>{"NetStream.Play.Failed"});
  ASSERT_TRUE(rtmpManager.has_publisher("rtmp://_default_/live/cam"));

  player.finish();
  pub.finish();  // TearDown: no hub left
}

TEST_F(SessionTest, RefusedSecondPublisherLeavesTheFirstRegistered) {
  Scripted first, second;
  first.connect();
  second.connect();
  ASSERT_TRUE(first.command("FCPublish", 2, {null(), str("cam")}));
  // Not admitted: told at once, and the connection ends at its next step.
  EXPECT_TRUE(second.command("FCPublish", 2, {null(), str("CAM2")}));
  EXPECT_EQ(second.codes(), std::vector<std::string>{"NetStream.Publish.Denied"});
  EXPECT_FALSE(second.command("publish", 3, {null(), str("CAM2")}, 1));
  EXPECT_NE(second.error.find(" rtmp request auth failed(publisher)."), std::string::npos);
  Scripted third;
  third.connect();
  EXPECT_FALSE(third.command("publish", 2, {null(), str("cam")}, 1));
  EXPECT_NE(third.error.find(" already have a publisher(rtmp://_default_/live/cam)"),
            std::string::npos);
  third.finish();
  second.finish();
  EXPECT_TRUE(rtmpManager.has_publisher("rtmp://_default_/live/cam"));
  first.finish();
}

TEST_F(SessionTest, AdmissionIsAskedPerRoleAndStream) {
  Scripted pub;
  pub.connect();
  ASSERT_TRUE(pub.command("FCPublish", 2, {null(), str("cam?key=1&role=player")})) << pub.error;
  ASSERT_TRUE(pub.command("publish", 3, {null(), str("cam?key=1")}, 1)) << pub.error;  // asked once
  // Admitted as the publisher of cam; a further stream on the same connection is asked anew.
  EXPECT_FALSE(pub.command("FCPublish", 4, {null(), str("other")}));
  EXPECT_EQ(pub.codes().back(), "NetStream.Publish.Denied");
  EXPECT_EQ(asked, (std::vector<std::string>{"rtmp publisher /live/cam?key=1",
                                             "rtmp publisher /live/other"}));
  pub.finish();

  Scripted viewer;
  viewer.connect();
  ASSERT_TRUE(viewer.command("play2", 5,
                             {null(), AMFValue(amf_object_t{{"streamName", str("cam?t=9")}})}, 1));
  EXPECT_EQ(asked.back(), "rtmp player /live/cam?t=9");
  EXPECT_FALSE(viewer.command("play", 0, {null(), str("cam\nx")}, 1));
  EXPECT_NE(viewer.error.find(" invalid stream name."), std::string::npos);
  EXPECT_EQ(asked.size(), 3u);
}

TEST_F(SessionTest, HeartbeatPingsOnlyASilentConnectedPublisher) {
  StTcpServer listener(rtmp_listener_kind());  // never started: it marks a network connection
  RTMPSession connected(nullptr, &listener);
  RTMPSession socketless(nullptr, nullptr);
  RTMPConfig::mHeartbeat = 0;  // every heartbeat
  socketless.send_ping();
  EXPECT_TRUE(socketless.send_queue.empty());

  const uint32_t before = Brennavoltique::TimeDuration(true).toToken();
  connected.send_ping();
  ASSERT_EQ(1u, connected.send_queue.size());
  const std::string& w = connected.send_queue.front()->prebuilt_chunks;
  ASSERT_EQ(12u + 6u, w.size());
  EXPECT_EQ(4, w[7]);                                      // user control, message stream 0
  EXPECT_EQ(std::string("\x00\x06", 2), w.substr(12, 2));  // ping request
  const uint32_t sent = read_be32(w.data() + 14);          // the clock, most significant byte first
  EXPECT_LE(sent - before, 1000u);

  // The ping restarted the silence: with a 1-minute heartbeat nothing more goes out yet.
  RTMPConfig::mHeartbeat = 1;
  connected.send_ping();
  EXPECT_EQ(1u, connected.send_queue.size());
  connected.free_data();
}

// Every refusal leaves the client a status it can show (the last message queued before the
// connection ends), while the log line keeps its reason text.
TEST_F(SessionTest, RefusalsTellTheClientWhy) {
  Scripted owner;
  owner.connect();
  ASSERT_TRUE(owner.command("publish", 2, {null(), str("cam")}, 1)) << owner.error;
  owner.replies();

  struct Case {
    const char* what;
    std::function<bool(Scripted&)> act;
    const char* command;  // "_error" for connect, else "onStatus"
    const char* code;
    const char* description;
    const char* reason;
  };
  auto connect_to = [](const char* app, const char* tcurl) {
    return [=](Scripted& c) {
      amf_object_t obj;
      obj["app"] = AMFValue(app);
      obj["tcUrl"] = AMFValue(tcurl);
      return c.command("connect", 1, {AMFValue(obj)});
    };
  };
  const Case cases[] = {
      {"unknown application", connect_to("other", "rtmp://h/other"), "_error",
       "NetConnection.Connect.Rejected", "Connection rejected: unsupported application: other",
       " unsupported application: other"},
      {"extra slash in the path", connect_to("live/a", "rtmp://h/live/a"), "_error",
       "NetConnection.Connect.Rejected", "Connection rejected: unsupported application: live/a",
       " unsupported application: live/a"},
      {"tcUrl without a path", connect_to("live", "rtmp://h"), "_error",
       "NetConnection.Connect.Rejected", "Connection rejected: unsupported tcurl: rtmp://h",
       " unsupported tcurl: rtmp://h"},
      {"stream taken (publish)",
       [](Scripted& c) {
         return c.command("publish", 3, {null(), str("cam?k=1")}, 1);
       },
       "onStatus", "NetStream.Publish.BadName",
       "Stream rtmp://_default_/live/cam already has a publisher.",
       " already have a publisher(rtmp://_default_/live/cam)"},
      {"stream taken (FCPublish, then publish)",
       [](Scripted& c) {
         // Told at FCPublish; createStream is still answered for the encoders that wait for
         // it; the next step ends the connection with the refusal told again.
         EXPECT_TRUE(c.command("releaseStream", 2, {null(), str("cam")})) << c.error;
         EXPECT_TRUE(c.command("FCPublish", 3, {null(), str("cam")})) << c.error;
         EXPECT_EQ(c.codes().back(), "NetStream.Publish.BadName");
         EXPECT_TRUE(c.command("createStream", 4, {null()})) << c.error;
         EXPECT_EQ(1u, c.replies().size());
         return c.command("publish", 5, {null(), str("cam")}, 1);
       },
       "onStatus", "NetStream.Publish.BadName",
       "Stream rtmp://_default_/live/cam already has a publisher.",
       " already have a publisher(rtmp://_default_/live/cam)"},
      {"one stream announced too many",
       [](Scripted& c) {
         EXPECT_TRUE(c.command("FCPublish", 2, {null(), str("cammain")})) << c.error;
         for (size_t i = 0; i < kMaxSubstreams; ++i)
           EXPECT_TRUE(
               c.command("FCPublish", 3, {null(), str(("cam" + std::to_string(i)).c_str())}))
               << c.error;
         c.replies();
         return c.command("FCPublish", 4, {null(), str("cammore")});
       },
       "onStatus", "NetStream.Publish.BadName", "Too many streams announced on this connection.",
       " too many substreams."},
      {"refused at FCPublish, then media",
       [](Scripted& c) {
         EXPECT_TRUE(c.command("FCPublish", 3, {null(), str("x")})) << c.error;
         c.replies();
         return c.message(9, std::string("\x17\x01\0\0\0\1", 6), 1);
       },
       "onStatus", "NetStream.Publish.Denied", "Publishing refused by the authorisation service.",
       " rtmp request auth failed(publisher)."},
      {"publisher not admitted",
       [](Scripted& c) {
         return c.command("publish", 3, {null(), str("x")}, 1);
       },
       "onStatus", "NetStream.Publish.Denied", "Publishing refused by the authorisation service.",
       " rtmp request auth failed(publisher)."},
      {"player not admitted",
       [](Scripted& c) {
         admit_players = false;
         return c.command("play", 0, {null(), str("cam")}, 1);
       },
       "onStatus", "NetStream.Play.Failed", "Playing refused by the authorisation service.",
       " rtmp request auth failed(player)."},
      {"bad name to publish",
       [](Scripted& c) {
         return c.command("publish", 3, {null(), str("a\rb")}, 1);
       },
       "onStatus", "NetStream.Publish.BadName", "Invalid stream name.", " invalid stream name."},
      {"bad name to play",
       [](Scripted& c) {
         return c.command("play", 0, {null(), str("a\nb")}, 1);
       },
       "onStatus", "NetStream.Play.Failed", "Invalid stream name.", " invalid stream name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    admit_players = true;
    Scripted client;
    if (std::string(c.command) != "_error") client.connect();
    EXPECT_FALSE(c.act(client));
    EXPECT_NE(client.error.find(c.reason), std::string::npos) << client.error;
    const std::vector<Reply> got = client.replies();
    ASSERT_FALSE(got.empty());
    const Reply& last = got.back();
    ASSERT_EQ(4u, last.values.size());
    EXPECT_EQ(c.command, last.values[0].as_string());
    const amf_object_t info = last.values[3].as_object();
    EXPECT_EQ("error", rtmp_get(info, "level", AMFValue("")).as_string());
    EXPECT_EQ(c.code, rtmp_get(info, "code", AMFValue("")).as_string());
    EXPECT_EQ(c.description, rtmp_get(info, "description", AMFValue("")).as_string());
    if (std::string(c.command) == "_error") {
      EXPECT_EQ(1u, got.size()) << "nothing but the refusal";
      EXPECT_EQ(1.0, last.values[1].as_number());
    } else {
      EXPECT_EQ(1u, last.stream);
    }
  }
  EXPECT_TRUE(rtmpManager.has_publisher("rtmp://_default_/live/cam"));
}

// Arguments that encoders send in another type than expected, where the meaning is clear, are
// taken as meant or ignored; the connection stays.
TEST_F(SessionTest, ArgumentsInAnotherTypeDoNotEndTheConnection) {
  Scripted pub;
  pub.connect();
  ASSERT_TRUE(pub.command("FCPublish", 2, {null(), str("cam")})) << pub.error;
  ASSERT_TRUE(pub.command("FCPublish", 3, {null(), str("cam2")})) << pub.error;  // substream 2
  pub.replies();
  // The stream name where the id belongs, or nothing at all: nothing happens, nothing is sent.
  EXPECT_TRUE(pub.command("deleteStream", 4, {null(), str("cam")}, 0)) << pub.error;
  EXPECT_TRUE(pub.command("deleteStream", 5, {null()}, 0)) << pub.error;
  EXPECT_TRUE(pub.replies().empty());
  EXPECT_TRUE(pub.command("deleteStream", 6, {null(), AMFValue(2.0)}, 0)) << pub.error;
  // FCUnpublish without a name names the main stream.
  EXPECT_TRUE(pub.command("FCUnpublish", 7, {null()})) << pub.error;
  const std::vector<Reply> unpublished = pub.replies();
  ASSERT_EQ(1u, unpublished.size());
  EXPECT_EQ(1u, unpublished[0].stream);
  EXPECT_TRUE(rtmpManager.has_publisher("rtmp://_default_/live/cam"));

  Scripted viewer;
  viewer.connect();
  ASSERT_TRUE(viewer.command("play", 0, {null(), str("cam")}, 1)) << viewer.error;
  viewer.replies();
  // Pause as a number means what a boolean would; something else gets only its answer.
  EXPECT_TRUE(viewer.command("pause", 8, {null(), AMFValue(1.0)}, 1)) << viewer.error;
  EXPECT_EQ(viewer.codes(), std::vector<std::string>{"NetStream.Pause.Notify"});
  EXPECT_TRUE(viewer.command("pause", 9, {null(), str("yes")}, 1)) << viewer.error;
  EXPECT_TRUE(viewer.codes().empty());
  EXPECT_TRUE(viewer.command("pause", 10, {null(), AMFValue(false)}, 1)) << viewer.error;
  EXPECT_EQ(viewer.codes(),
            (std::vector<std::string>{"NetStream.Unpause.Notify", "NetStream.Play.Reset",
                                      "NetStream.Play.Start"}));
  // A decoding fault that does end a connection names the type that was expected.
  EXPECT_FALSE(viewer.command("play", 0, {null(), AMFValue(3.0)}, 1));
  EXPECT_NE(viewer.error.find("expected a string0(handle_amfcmd)"), std::string::npos)
      << viewer.error;
}
