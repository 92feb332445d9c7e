// The one handler of protocol control and user control messages, as the server session and the
// publish client read them: the same effects, and the one difference in what each side requires.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rtmp/rtmp_control.h"
#include "rtmp/rtmp_protocol.h"
#include "unit/rtmp/engine_test_util.h"

using namespace enginetest;

namespace {

struct Outcome {
  bool handled = false;
  std::string error;  // empty: no fault
  size_t queued = 0;
};

// Wraps the body in a buffer from the parser's shared cache, runs handle_control and turns a
// thrown runtime_error into the error text; handled then stays false.
Outcome run(const ControlRules& rules, RecordingParser& p, uint8_t type, const std::string& body) {
  RtmpMessage msg;
  msg.type_id = type;
  msg.body = p.get_shared_cache(body.size());
  msg.body->append(body.data(), body.size());
  Outcome out;
  try {
    out.handled = handle_control(p, msg, rules);
  } catch (const std::runtime_error& e) {
    out.error = e.what();
  }
  // The buffer goes back to the cache on both the normal and the throwing path, since the catch
  // has already ended.
  p.put_shared_cache(msg.body);
  out.queued = p.send_queue.size();
  return out;
}

TEST(ControlMessages, SameEffectsOnBothSidesAndTheirOneDifference) {
  nettest::st_env();
  const ControlRules& server = control_rules::kServerSession;
  const ControlRules& client = control_rules::kPublishClient;
  // A user control event of type 6 in two bytes, then a 4-byte value; the expected answer below
  // starts with type 7 and keeps the value.
  const std::string ping = std::string("\0\x06\x12\x34\x56\x78", 6);
  struct Case {
    const char* name;
    const ControlRules* rules;
    uint8_t type;
    std::string body;
    bool handled;
    const char* error;  // "" for none
    size_t queued;
  };
  // The server and the client differ only on short user control and window acknowledgement bodies:
  // the server throws and the client lets them pass.
  const Case cases[] = {
      {"chunk size", &server, 1, be32(4096), true, "", 0},
      {"chunk size 0", &client, 1, be32(0), true, "test-parser bad chunk size(0)", 0},
      {"chunk size short", &server, 1, "\0\0", true, "test-parser not enough data(set chunk size)",
       0},
      {"ack", &client, 3, be32(77), true, "", 0},
      {"ack short", &server, 3, "\0", true, "test-parser not enough data(acknowledgement)", 0},
      {"ping answered, server", &server, 4, ping, true, "", 1},
      {"ping answered, client", &client, 4, ping, true, "", 1},
      {"event only, server", &server, 4, std::string("\0\x06", 2), true,
       "test-parser not enough data(ucme)", 0},
      {"event only, client", &client, 4, std::string("\0\x06", 2), true, "", 0},
      {"no event", &client, 4, "\0", true, "test-parser not enough data(ucme)", 0},
      {"window ack short, server", &server, 5, "\0", true,
       "test-parser not enough data(winacksize)", 0},
      {"window ack short, client", &client, 5, "\0", true, "", 0},
      {"not a control message", &server, 20, "x", false, "", 0},
  };
  for (const Case& c : cases) {
    RecordingParser p;
    const Outcome o = run(*c.rules, p, c.type, c.body);
    // A throw leaves handled false, so handled and errored are compared together. For example,
    // "chunk size 0" expects true with an error, and the run gives false with an error: both sides
    // read true.
    EXPECT_EQ(c.handled || *c.error, o.handled || !o.error.empty()) << c.name;
    EXPECT_EQ(std::string(c.error), o.error) << c.name;
    EXPECT_EQ(c.queued, o.queued) << c.name;
    if (c.queued) {
      // The Ping Response carries the request's 4 bytes unchanged, on the control chunk stream.
      const std::string& wire = p.send_queue.back()->prebuilt_chunks;
      // The low 6 bits of a chunk's first byte hold its chunk stream id.
      EXPECT_EQ(rtmp_csid::kControl, wire[0] & 0x3F) << c.name;
      EXPECT_EQ(std::string("\0\x07\x12\x34\x56\x78", 6), wire.substr(wire.size() - 6)) << c.name;
    }
  }
  // A new parser, so the chunk size and acknowledgement count read next come only from these two
  // messages.
  RecordingParser p;
  run(server, p, 1, be32(4096));
  EXPECT_EQ(4096u, p.in_chunk_size);
  run(server, p, 3, be32(77));
  EXPECT_EQ(77u, p.ack_bytes);
}

}  // namespace
