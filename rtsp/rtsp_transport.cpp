/*
 * Reads a SETUP's Transport header into rtsp_transport and writes the reply value from it.
 * parse_transport keeps the first specification's trimmed items, takes the kind from the first
 * item, and reads client_port and interleaved through take_pair and read_pair. transport_reply
 * echoes those items minus the ones the server decides, then appends the decided values.
 * client_ports_refused vets a UDP client's port pair before it is used.
 */
#include "rtsp/rtsp_transport.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/str_utils.h"

namespace {

// A decimal number of 1 to 5 digits within [min, max]; false otherwise.
bool read_number(const std::string& text, long min, long max, long& out) {
  // At most five digits, so strtol cannot overflow and 99999 is the largest value reaching the
  // range check.
  if (text.empty() || text.size() > 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  out = std::strtol(text.c_str(), nullptr, 10);
  return out >= min && out <= max;
}

// "a-b" or "a": the pair, the second defaulting to a + 1; both within [min, max].
bool read_pair(const std::string& text, long min, long max, long& a, long& b) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos) {
    if (!read_number(text, min, max, a)) return false;
    // A lone port or channel implies the next one for RTCP, which must also fit: "interleaved=255"
    // fails because 256 is past 255, and so does "client_port=65535".
    b = a + 1;
    return b <= max;
  }
  // With a dash each side is read on its own, and nothing requires b to follow a.
  return read_number(text.substr(0, dash), min, max, a) &&
         read_number(text.substr(dash + 1), min, max, b);
}

// The first item of a kind counts ("seen"); its pair lands in `first` and `second` when it reads.
template <typename T>
void take_pair(const std::string& val, long min, long max, bool& seen, bool& ok, T& first,
               T& second) {
  // Only the first item of a kind is read; a later one is ignored even when the first failed to
  // read.
  if (seen) return;
  seen = true;
  long a = 0, b = 0;
  ok = read_pair(val, min, max, a, b);
  if (ok) {
    first = static_cast<T>(a);
    second = static_cast<T>(b);
  }
}

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  to_lower(s);
  return s;
}

bool has_key(const std::string& item, const char* key) {
  return lower(item).compare(0, strlen(key), key) == 0;
}

}  // namespace

void parse_transport(const std::string& value, rtsp_transport& out) {
  out = rtsp_transport();
  const std::string first = value.substr(0, value.find(','));
  std::vector<std::string> raw;
  split_string(first, ";", raw, -1);
  for (const std::string& r : raw) out.items.push_back(trim(r));
  if (out.items.empty()) return;

  const std::string& spec = out.items[0];
  // The TCP form is tested first because it contains "RTP/AVP"; the match is case-sensitive, and a
  // spec with neither leaves kind at kNone.
  if (spec.find("RTP/AVP/TCP") != std::string::npos)
    out.kind = rtsp_transport::kTcp;
  else if (spec.find("RTP/AVP") != std::string::npos)
    out.kind = rtsp_transport::kUdp;

  for (size_t i = 1; i < out.items.size(); ++i) {
    const std::string& item = out.items[i];
    const size_t eq = item.find('=');
    const std::string val = eq == std::string::npos ? std::string() : item.substr(eq + 1);
    // Keys match case-insensitively at the start of the item, so "Client_Port=5000-5001" is read
    // too; an item without "=" has an empty value, which read_number refuses.
    if (has_key(item, "client_port=")) {
      take_pair(val, 1, 65535, out.has_client_port, out.client_port_ok, out.rtp_port,
                out.rtcp_port);
    } else if (has_key(item, "interleaved=")) {
      take_pair(val, 0, 255, out.has_interleaved, out.interleaved_ok, out.rtp_channel,
                out.rtcp_channel);
    } else if (has_key(item, "mode=")) {
      std::string mode = lower(val);
      if (mode.size() >= 2 && mode.front() == '"' && mode.back() == '"')
        mode = mode.substr(1, mode.size() - 2);
      // Assigned on every mode item, so the last one decides.
      out.record = mode == "record";
    }
  }
}

std::string transport_reply(const rtsp_transport& t, uint16_t server_port, bool with_ssrc,
                            uint32_t ssrc, uint8_t channel) {
  std::string out;
  for (size_t i = 0; i < t.items.size(); ++i) {
    const std::string& item = t.items[i];
    // The first item, the transport spec, is always kept; empty items are dropped so no ";;" is
    // echoed.
    if (i > 0 && (item.empty() || has_key(item, "destination") || has_key(item, "source") ||
                  has_key(item, "server_port") || has_key(item, "ssrc") ||
                  has_key(item, "interleaved") || has_key(item, "client_port")))
      continue;
    if (!out.empty()) out += ";";
    out += item;
  }
  if (t.kind == rtsp_transport::kUdp) {
    // The client's ports are written back only when they read as valid.
    if (t.client_port_ok)
      out += ";client_port=" + std::to_string(t.rtp_port) + "-" + std::to_string(t.rtcp_port);
    out += ";server_port=" + std::to_string(server_port) + "-" + std::to_string(server_port + 1);
    if (with_ssrc) {
      // RFC 2326 writes the SSRC as eight hexadecimal digits; clients that read it as such
      // would otherwise expect another source than the one they get.
      char hex[16];
      snprintf(hex, sizeof hex, "%08X", ssrc);
      out += ";ssrc=";
      out += hex;
    }
  } else if (t.kind == rtsp_transport::kTcp) {
    out += ";interleaved=" + std::to_string(channel) + "-" + std::to_string(channel + 1);
  }
  return out;
}

bool client_ports_refused(const rtsp_transport& t, const std::vector<uint16_t>& listening,
                          const std::function<bool(uint16_t)>& handed_out) {
  for (const uint16_t port : {t.rtp_port, t.rtcp_port}) {
    // Each of the RTP and RTCP ports is tested against the low bound, the listening ports and,
    // when a callback is given, the handed-out pairs.
    if (port < kLowestClientPort) return true;
    for (const uint16_t own : listening)
      if (port == own) return true;
    if (handed_out && handed_out(port)) return true;
  }
  return false;
}
