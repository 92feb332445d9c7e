#pragma once
// The Transport header of a SETUP request (RFC 2326 12.39) as this server reads it, and the value
// it answers with. Plain text handling: no socket, no state.
//
// Only the first transport specification counts (clients list alternatives after ","). Within it,
// the first ";" item names the transport: "RTP/AVP/TCP" is RTP interleaved on the RTSP connection,
// any other item containing "RTP/AVP" (RTP/AVP, RTP/AVP/UDP) is RTP over UDP. A "destination="
// item is never honoured: media goes to the address the request came from, so nobody can turn the
// server against a third party.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct rtsp_transport {
  enum Kind { kNone, kUdp, kTcp };
  Kind kind = kNone;
  // The ";" items of the first specification, in order (empty when the header is empty).
  std::vector<std::string> items;
  // "client_port=" seen; ports valid (both non-zero, RTCP defaulting to RTP + 1).
  bool has_client_port = false;
  bool client_port_ok = false;
  uint16_t rtp_port = 0;
  uint16_t rtcp_port = 0;
  // "interleaved=" seen; channels valid (0-255, RTCP defaulting to RTP + 1).
  bool has_interleaved = false;
  bool interleaved_ok = false;
  uint8_t rtp_channel = 0;
  uint8_t rtcp_channel = 0;
  bool record = false;  // "mode=record" (or "mode=RECORD", quoted or not)
};

// Reads a Transport value. Always fills `out`; the caller decides what a missing part means.
void parse_transport(const std::string& value, rtsp_transport& out);

// The Transport value of a SETUP reply: the request's first specification without the items the
// server decides itself (destination, source, server_port, ssrc, interleaved, client_port), then
// what it decided: for UDP "client_port=" as it will be used, ";server_port=P-(P+1)" and, for a
// player, ";ssrc=" with the SSRC in eight hexadecimal digits; for TCP ";interleaved=a-b".
std::string transport_reply(const rtsp_transport& t, uint16_t server_port, bool with_ssrc,
                            uint32_t ssrc, uint8_t channel);

// Client ports below this are the system's services, never a client's RTP socket.
constexpr uint16_t kLowestClientPort = 1024;
// Whether a UDP SETUP's client_port pair is refused: a port below kLowestClientPort, one the
// server listens on (`listening`), or one of an RTP/RTCP pair the server handed out (`handed_out`
// tells of either port of a pair). Media and reports would otherwise be aimed at the server itself
// or at a system service, on the server's behalf.
bool client_ports_refused(const rtsp_transport& t, const std::vector<uint16_t>& listening,
                          const std::function<bool(uint16_t)>& handed_out);
