// Relay rules that decide where a stream may go (the loop test, the connect object a relay sends)
// and the outbound publish client's answers to what a target says, driven without a socket.
#include <gtest/gtest.h>
#include <st.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <string>

#include "rtmp/relay_rules.h"
#include "media/amf0.h"
#include "rtmp/rtmp_forward.h"
#include "config/rtmp_config.h"

TEST(RelayLoop, OnlyTheExactHostAndPortIsALoop) {
  struct Case {
    const char* target;
    bool loop;
  };
  const Case cases[] = {
      {"10.0.0.1:1935", true},
      {"10.0.0.1", true},  // no port means 1935
      {"10.0.0.1:1935;10.0.0.2", true},
      {"110.0.0.1:1935", false},  // the origin's text inside a longer address
      {"10.0.0.10:1935", false},
      {"10.0.0.1:19350", false},  // ... or a longer port
      {"10.0.0.1:193", false},
      {"10.0.0.1:1936", false},
      {"10.0.0.1:", false},
      {"10.0.0.1:01935", true},  // the same number written differently
      {"", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(relay_is_loop(c.target, "10.0.0.1", 1935), c.loop) << c.target;
  EXPECT_TRUE(relay_is_loop("Relay.Example:1940", "relay.example", 1940));
}

TEST(RelayLoop, OriginComesFromThePeerAndTheConnectProperty) {
  struct Case {
    const char* peer;
    AMFValue value;
    bool valid;
    uint16_t port;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"192.0.2.10:40000", AMFValue("1935"), true, 1935},
      {"192.0.2.10:40000", AMFValue(1936.0), true, 1936},  // a number instead of text
      {"192.0.2.10:40000", AMFValue(1935.5), false, 0},
      {"192.0.2.10:40000", AMFValue(nan), false, 0},
      {"192.0.2.10:40000", AMFValue(1e30), false, 0},
      {"192.0.2.10:40000", AMFValue("19x"), false, 0},
      {"192.0.2.10:40000", AMFValue(true), false, 0},
      {"192.0.2.10:40000", AMFValue(AMF_OBJECT), false, 0},
      {"", AMFValue("1935"), false, 0},  // an RTSP push: no peer, no connect properties
  };
  for (const Case& c : cases) {
    amf_object_t conninfo{{"app", AMFValue("live")}, {kRelayOriginKey, c.value}};
    std::string host;
    uint16_t port = 0;
    ASSERT_EQ(relay_origin(c.peer, conninfo, host, port), c.valid) << c.peer;
    if (c.valid) {
      EXPECT_EQ(host, "192.0.2.10");
      EXPECT_EQ(port, c.port);
    }
  }
  std::string host;
  uint16_t port = 0;
  EXPECT_FALSE(relay_origin("192.0.2.10:1", amf_object_t{{"app", AMFValue("live")}}, host, port))
      << "an encoder, not a relay";
}

TEST(RelayConnect, TcUrlFollowsTheRewriteRule) {
  const std::string target = "198.51.100.1:1936";
  EXPECT_EQ(rtmp_tcurl("rtmp://192.0.2.7:1935/live", target), "rtmp://198.51.100.1:1936/live");
  EXPECT_EQ(rtmp_tcurl("rtmps://192.0.2.7/live/x", target), "rtmps://198.51.100.1:1936/live/x");
  EXPECT_EQ(rtmp_tcurl("rtmp://192.0.2.7", target), "rtmp://192.0.2.7");
  EXPECT_EQ(rtmp_tcurl("http://192.0.2.7/live", target), "http://192.0.2.7/live");

  const amf_object_t conninfo{{"app", AMFValue("live")},
                              {"tcUrl", AMFValue("rtmp://192.0.2.7:1935/live")}};
  struct Case {
    const char* rewrite;
    const char* rewrite_tcurl;
    const char* tcurl;
  };
  const Case cases[] = {
      {"true", "", "rtmp://198.51.100.1:1936/live"},
      {"false", "", "rtmp://192.0.2.7:1935/live"},
      {"", "", "rtmp://192.0.2.7:1935/live"},
      {"rtmp://198.51.100.2/app2/name2", "rtmp://198.51.100.2/app2", "rtmp://198.51.100.2/app2"},
  };
  for (const Case& c : cases) {
    const amf_object_t out =
        relay_connect_object(conninfo, c.rewrite, c.rewrite_tcurl, target, 1935);
    EXPECT_EQ(out.at("tcUrl").as_string(), c.tcurl) << c.rewrite;
    EXPECT_EQ(out.at(kRelayOriginKey).as_string(), "1935");
    EXPECT_EQ(out.at("app").as_string(), "live");
  }
  // A tcUrl that is not text is left alone rather than trusted.
  const amf_object_t odd{{"tcUrl", AMFValue(5.0)}};
  EXPECT_EQ(relay_connect_object(odd, "true", "", target, 1935).at("tcUrl").type(), AMF_NUMBER);
}

// ------------------------------------------------------------------------------------------------
// The publish client's state, fed with messages as a target would send them.

namespace {

// One message as a single format-0 chunk (payloads up to 128 bytes) or with continuations.
std::string chunked(uint8_t type, uint32_t stream_id, const std::string& payload, int csid = 3) {
  std::string out;
  out.push_back(static_cast<char>(csid));
  out.append(3, '\0');  // timestamp 0
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(stream_id >> (8 * i)));
  for (size_t pos = 0; pos < payload.size(); pos += 128) {
    if (pos) out.push_back(static_cast<char>(0xC0 | csid));
    out.append(payload, pos, 128);
  }
  return out;
}

std::string status(const std::string& code) {
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "onStatus");
  AMF_Utils::amf_write(enc, 0.0);
  AMF_Utils::amf_write_null(enc);
  AMF_Utils::amf_write(enc, amf_object_t{{"level", AMFValue("status")}, {"code", AMFValue(code)}});
  return chunked(20, 1, enc.buf, 5);
}

std::string stream_created(double id) {
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "_result");
  AMF_Utils::amf_write(enc, 4.0);
  AMF_Utils::amf_write_null(enc);
  AMF_Utils::amf_write(enc, id);
  return chunked(20, 0, enc.buf);
}

class ForwardTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(st_init(), 0); }

  void feed(const std::string& bytes) {
    Brennavoltique::_tagIOEvent ev;
    ev.bytes = bytes.data();
    ev.length = static_cast<int32_t>(bytes.size());
    last_rc = client.handleInput(ev);
  }
  // A media message of the client's own pool, as the hub would offer it.
  int offer(uint8_t type) {
    SharedBuffer* buf = client.get_shared_cache(8);
    buf->append("\x17\x01\0\0\0", 5);
    buf->buffer_kind = SharedBuffer::kKindMedia;
    buf->set_type_id(type);
    const int rc = client.put_data(buf, false);
    if (rc != 0) client.put_shared_cache(buf);
    return rc;
  }
  std::string last_type_queued() {
    return client.send_queue.empty() ? std::string()
                                     : std::to_string(client.send_queue.back()->get_type_id());
  }

  RTMPForward client{nullptr};
  int last_rc = 0;
};

}  // namespace

TEST_F(ForwardTest, OnlyPublishStartOpensTheWayForMedia) {
  EXPECT_EQ(offer(9), RTMPForward::kNotReady);
  feed(stream_created(7));
  EXPECT_EQ(client.message_stream_id, 7u);
  ASSERT_EQ(client.send_queue.size(), 2u) << "publish and Set Chunk Size";
  EXPECT_EQ(client.send_queue.front()->get_stream_id(), 7u);
  EXPECT_EQ(client.out_chunk_size, RTMPConfig::mOutChunkSize);

  feed(stream_created(7));  // a repeated answer must not publish twice
  EXPECT_EQ(client.send_queue.size(), 2u);
  EXPECT_EQ(offer(8), RTMPForward::kNotReady);

  feed(status("NetStream.Publish.Start"));
  EXPECT_TRUE(client.is_ready());
  EXPECT_EQ(last_type_queued(), "18") << "@setDataFrame";
  EXPECT_EQ(offer(9), 0);
  EXPECT_FALSE(client.is_close());
}

TEST_F(ForwardTest, AnyOtherAnswerClosesTheLinkForARetry) {
  RtmpEncoder refused_connect;
  AMF_Utils::amf_write(refused_connect, "_error");
  AMF_Utils::amf_write(refused_connect, 1.0);
  struct Case {
    std::string bytes;
    int rc;  // a refusal is no protocol fault; broken input is
  };
  const Case cases[] = {
      {status("NetStream.Publish.BadName"), 0},
      {status("NetStream.Publish.Denied"), 0},
      {status("") + status("NetStream.Publish.Start"), 0},  // a later Start does not revive it
      {chunked(20, 0, refused_connect.buf), 0},
      {chunked(1, 0, std::string("\0\0\0\0", 4), 2), RTMPForward::kProtocolError},  // size 0
      {chunked(22, 1, "x"), RTMPForward::kProtocolError},
      {stream_created(-1), RTMPForward::kProtocolError},
      {stream_created(std::nan("")), RTMPForward::kProtocolError},
  };
  for (const Case& c : cases) {
    RTMPForward fresh(nullptr);
    Brennavoltique::_tagIOEvent ev;
    ev.bytes = c.bytes.data();
    ev.length = static_cast<int32_t>(c.bytes.size());
    EXPECT_EQ(fresh.handleInput(ev), c.rc);
    EXPECT_TRUE(fresh.is_close());
    EXPECT_FALSE(fresh.is_ready());
  }
}

TEST_F(ForwardTest, AnswersThePublishDoesNotNeedAreSkipped) {
  // As common targets send them: ffmpeg's listener answers FCPublish with the bare name, others
  // add a transaction id, a null, or a status object; none of them is read past its name.
  const auto invoke = [](std::initializer_list<AMFValue> values) {
    RtmpEncoder enc;
    for (const AMFValue& v : values) AMF_Utils::amf_write(enc, v);
    return chunked(20, 0, enc.buf);
  };
  const std::string skipped[] = {
      invoke({AMFValue("onFCPublish")}),
      invoke({AMFValue("onFCPublish"), AMFValue(0.0), AMFValue(AMF_NULL),
              AMFValue(amf_object_t{{"code", AMFValue("NetStream.Publish.Start")}})}),
      invoke({AMFValue("onBWDone"), AMFValue(0.0), AMFValue(AMF_NULL), AMFValue(8192.0)}),
      invoke({AMFValue("_onbwcheck")}),
      chunked(20, 0, std::string("\x02\0\x0bonFCPublish\x00", 15)),  // a cut value after the name
  };
  for (const std::string& bytes : skipped) {
    RTMPForward fresh(nullptr);
    Brennavoltique::_tagIOEvent ev;
    ev.bytes = bytes.data();
    ev.length = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(fresh.handleInput(ev), 0);
    EXPECT_FALSE(fresh.is_close());
    EXPECT_TRUE(fresh.send_queue.empty());
  }
  // The answers it does need still drive it after such a notice.
  feed(invoke({AMFValue("onFCPublish")}) + stream_created(1) + status("NetStream.Publish.Start"));
  EXPECT_EQ(last_rc, 0);
  EXPECT_TRUE(client.is_ready());
}

TEST_F(ForwardTest, PingIsAnsweredWithTheSameBytes) {
  feed(chunked(4, 0, std::string("\0\x06\x01\x02\x03\x04", 6), 2));
  ASSERT_EQ(client.send_queue.size(), 1u);
  const std::string& wire = client.send_queue.back()->prebuilt_chunks;
  EXPECT_EQ(wire.substr(wire.size() - 6), std::string("\0\x07\x01\x02\x03\x04", 6));
  // A bare header without the value is not a ping and gets nothing.
  feed(chunked(4, 0, std::string("\0\x06", 2), 2));
  EXPECT_EQ(client.send_queue.size(), 1u);
  EXPECT_EQ(last_rc, 0);
}

TEST_F(ForwardTest, RewriteUrlNamesTheStreamWhateverThePublisherCalledIt) {
  client.set_stream("cam");
  client.set_rewrite("rtmp://198.51.100.2/app2/name2");
  client.set_stream("other");
  EXPECT_EQ(client.get_stream(), "name2");
  RTMPForward plain(nullptr);
  plain.set_stream("cam");
  plain.set_rewrite("true");
  EXPECT_EQ(plain.get_stream(), "cam");
}
