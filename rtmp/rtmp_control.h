#pragma once
// Protocol control (Set Chunk Size, Acknowledgement, Window Acknowledgement Size) and User Control
// messages as either end of an RTMP connection reads them: the server session and the outbound
// publish client share this one handler. What the two ends hold their peer to differs in one
// named way each (ControlRules); everything else is the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtmp/chunk_stream.h"

struct ControlRules {
  // Shortest User Control body accepted; a shorter one ends the connection. The server requires
  // the event and its 4 data bytes; the publish client only the event.
  size_t user_control_min;
  // A Window Acknowledgement Size must carry its 4 bytes (the server holds its clients to it; the
  // publish client, which never acknowledges, ignores the message).
  bool check_window_ack;
};

namespace control_rules {
extern const ControlRules kServerSession;
extern const ControlRules kPublishClient;
}  // namespace control_rules

// The body of a Ping Response (or any user control event) with its 4 data bytes.
std::string rtmp_user_control(uint16_t event, uint32_t value);

// Handles `msg` when it is one of the messages above and returns true; false leaves it to the
// caller. A Set Chunk Size applies to the next chunk, an Acknowledgement is recorded, a Ping
// Request is answered with a Ping Response carrying the same 4 bytes. A body too short for its
// fields, or a chunk size of 0 or above the protocol's limit, throws std::runtime_error with the
// connection's description and the reason.
bool handle_control(RTMPParse& conn, const RtmpMessage& msg, const ControlRules& rules);
