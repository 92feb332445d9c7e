/*
 * Answers protocol control and User Control messages for either end of an RTMP connection, and
 * builds User Control bodies. A body too short for its fields, or a chunk size the connection
 * refuses, goes through fault, which throws with the connection's description in front of the
 * reason.
 */
#include "rtmp/rtmp_control.h"

#include <stdexcept>

#include "rtmp/rtmp_protocol.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"

namespace control_rules {
const ControlRules kServerSession = {6, true};
const ControlRules kPublishClient = {2, false};
}  // namespace control_rules

std::string rtmp_user_control(uint16_t event, uint32_t value) {
  char b[6];
  // Event in two big-endian bytes, then the value: event 6, value 1 gives 00 06 00 00 00 01.
  b[0] = static_cast<char>(event >> 8);
  b[1] = static_cast<char>(event);
  write_be32(b + 2, value);
  return std::string(b, 6);
}

namespace {

[[noreturn]] void fault(RTMPParse& conn, const std::string& reason) {
  throw std::runtime_error(conn.get_info(false) + reason);
}

}  // namespace

bool handle_control(RTMPParse& conn, const RtmpMessage& msg, const ControlRules& rules) {
  // A missing body counts as length 0, so every case that reads p faults before reading it.
  const size_t len = msg.body != nullptr ? static_cast<size_t>(msg.body->size()) : 0;
  const uint8_t* p = msg.body != nullptr ? msg.body->data() : nullptr;
  switch (msg.type_id) {
    case rtmp_msg::kSetChunkSize: {
      if (len < 4) {
        diag("pos1%d, %d", 0, static_cast<int>(len));
        fault(conn, " not enough data(set chunk size)");
      }
      const uint32_t size = read_be32(p);
      // A chunk size of 0 would stall the reader on the first chunk for ever.
      if (!conn.set_in_chunk_size(size))
        fault(conn, " bad chunk size(" + std::to_string(size) + ")");
      return true;
    }
    case rtmp_msg::kAck:
      if (len < 4) fault(conn, " not enough data(acknowledgement)");
      conn.ack_bytes = read_be32(p);
      return true;
    case rtmp_msg::kUserControl:
      if (len < rules.user_control_min || len < 2) fault(conn, " not enough data(ucme)");
      // Under the publish client's 2-byte minimum, a ping shorter than 6 bytes is accepted but
      // left unanswered.
      if (read_be16(p) == rtmp_uc::kPingRequest && len >= 6) {
        conn.put_rtmp(rtmp_msg::kUserControl, 0,
                      rtmp_user_control(rtmp_uc::kPingResponse, read_be32(p + 2)), 0,
                      rtmp_csid::kControl);
      }
      return true;
    case rtmp_msg::kWinAckSize:
      if (rules.check_window_ack && len < 4) fault(conn, " not enough data(winacksize)");
      return true;
    default:
      return false;
  }
}
