// Session ids nobody can guess, the rule of who may name one, and the client ports a SETUP may not
// name.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rtsp/rtsp_session_id.h"
#include "rtsp/rtsp_transport.h"

namespace {

TEST(SessionId, SixtyFourRandomBitsAndNothingWithoutTheSource) {
  std::string id;
  const uint8_t fixed[kSessionIdBytes] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  ASSERT_TRUE(make_session_id(id, [&](uint8_t* b, size_t n) {
    EXPECT_EQ(n, kSessionIdBytes);
    memcpy(b, fixed, n);
    return true;
  }));
  EXPECT_EQ(id, "0123456789ABCDEF");  // every bit of the source, nothing else

  // A failing source gives no id: the SETUP is refused, never answered with a clock's value.
  id = "stale";
  EXPECT_FALSE(make_session_id(id, [](uint8_t*, size_t) { return false; }));
  EXPECT_TRUE(id.empty());

  // The system's source: ids of back-to-back sessions share nothing a client could step through.
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    ASSERT_TRUE(make_session_id(id));
    ASSERT_EQ(id.size(), 2 * kSessionIdBytes);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(SessionId, WhoMayNameASession) {
  const uint32_t kPlayer = 0x0100007F;  // 127.0.0.1
  const uint32_t kOther = 0x0200007F;   // 127.0.0.2
  // Live sessions and the address of the connection that made each.
  const std::map<std::string, uint32_t> live = {{"AAAA", kPlayer}, {"BBBB", kOther}};
  const session_owner_fn find = [&](const std::string& id, uint32_t& owner) {
    const auto it = live.find(id);
    if (it == live.end()) return false;
    owner = it->second;
    return true;
  };
  struct Case {
    const char* name;
    std::string header;  // the request's Session header
    std::string own;     // the connection's own id
    uint32_t peer;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"no Session header", "", "", kOther, false},
      {"its own session", "BBBB", "BBBB", kOther, false},
      {"its own, with a timeout parameter", " BBBB;timeout=60", "BBBB", kOther, false},
      {"a UDP player back on a new connection", "AAAA", "", kPlayer, false},
      {"another address's session", "AAAA", "", kOther, true},
      {"another address's, from a connection with a session", "AAAA;timeout=60", "BBBB", kOther,
       true},
      {"an id nobody holds", "CCCC", "", kOther, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(session_claim_refused(named_session(c.header), c.own, c.peer, find), c.refused);
  }
}

TEST(Transport, ClientPortsTheServerRefuses) {
  const std::vector<uint16_t> listening = {8554, 1935, 8080};
  const auto handed_out = [](uint16_t port) { return port == 30000 || port == 30001; };
  const std::vector<std::pair<std::string, bool>> cases = {
      {"client_port=40000-40001", false}, {"client_port=1024-1025", false},
      {"client_port=1022-1023", true},                                      // below 1024
      {"client_port=80-81", true},        {"client_port=8554-8555", true},  // the RTSP port
      {"client_port=1934-1935", true},    // RTCP aimed at the RTMP port
      {"client_port=8080", true},         // the HTTP port, RTCP defaulting to the next one
      {"client_port=30000-30001", true},  // a pair the server handed out
      {"client_port=29998-30000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    rtsp_transport t;
    parse_transport("RTP/AVP;unicast;" + c.first, t);
    ASSERT_TRUE(t.client_port_ok);
    EXPECT_EQ(client_ports_refused(t, listening, handed_out), c.second);
  }
}

}  // namespace
