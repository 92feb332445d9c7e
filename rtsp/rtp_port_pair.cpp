/*
 * Admits UDP datagrams only from one IPv4 address and a small table of declared ports, and binds a
 * stream's RTP and RTCP receivers on a port and the port after it. allow fills the table. allows
 * checks each datagram against it: the payload-type bits of its port and, on an RTP receiver, the
 * first SSRC seen. handleInput hands refused datagrams to the others hook before the base server
 * sees them. open takes ports from the pool until both binds succeed, and close undoes it and
 * returns the port through the sink that open kept.
 */
#include "rtsp/rtp_port_pair.h"

void RtpSourceFilter::Source::add(int payload) {
  if (payload < 0 || payload > 127) {
    any_payload = true;
    return;
  }
  // Two 64-bit words cover types 0 to 127, so type 96 sets bit 32 of word 1. A value outside that
  // range, kAnyPayload included, opens the port to every type.
  payloads[payload / 64] |= uint64_t{1} << (payload % 64);
}

bool RtpSourceFilter::Source::carries(int payload) const {
  return any_payload || (payloads[payload / 64] >> (payload % 64) & 1) != 0;
}

bool RtpSourceFilter::allow(uint32_t addr, uint16_t port, int payload) {
  // The first source fixes the address. allow_none resets count_, so the next call may take
  // another address.
  if (count_ > 0 && addr != addr_) return false;
  addr_ = addr;
  // A port already listed only gains the payload type, so a port declared twice takes one slot.
  for (size_t i = 0; i < count_; ++i)
    if (sources_[i].port == port) {  // a track sent from a port already known
      sources_[i].add(payload);
      return true;
    }
  if (count_ == kMaxSources) return false;
  // A fresh Source clears any SSRC locked by the port that held this slot before allow_none.
  sources_[count_] = Source{};
  sources_[count_].port = port;
  sources_[count_].add(payload);
  ++count_;
  return true;
}

bool RtpSourceFilter::allows(const sockaddr_in& from, const char* bytes, int length) {
  // Ports are compared as stored, in network order.
  if (count_ == 0 || from.sin_addr.s_addr != addr_) return false;
  // Each declared port is one source (allow merges a port declared twice).
  Source* s = nullptr;
  for (size_t i = 0; i < count_ && s == nullptr; ++i)
    if (sources_[i].port == from.sin_port) s = &sources_[i];
  if (s == nullptr) return false;
  // The SSRC of an RTP packet: bytes 8 to 11, its payload type the low 7 bits of byte 1. A
  // shorter datagram is the parser's to refuse.
  if (!lock_ssrc_ || length < 12) return true;
  const int payload = static_cast<uint8_t>(bytes[1]) & 0x7F;
  if (!s->carries(payload)) {
    ++unlisted_;
    last_unlisted_ = payload;
    return false;
  }
  uint32_t ssrc = 0;
  // Assembled big-endian, as on the wire.
  for (int i = 8; i < 12; ++i) ssrc = (ssrc << 8) | static_cast<uint8_t>(bytes[i]);
  // Only a packet whose payload type passed can lock the SSRC.
  if (!s->ssrc_known) {
    s->ssrc_known = true;
    s->ssrc = ssrc;
  }
  return s->ssrc == ssrc;
}

int RtpSourceFilter::handleInput(Brennavoltique::_tagIOEvent& ev) {
  if (!allows(ev.peer, ev.bytes, ev.length)) {
    // Counted for every refusal: an unknown source, an unlisted payload type or another SSRC.
    ++dropped_;
    if (others_) others_(ev.peer, ev.bytes, ev.length);
    return 0;
  }
  return CRTPUdpServer::handleInput(ev);
}

RtpPortPair::~RtpPortPair() { close(); }

bool RtpPortPair::open(const port_source& take, const port_sink& give, std::string& why) {
  // An open pair is kept as it is, and take is not called.
  if (port_ != 0) return true;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const uint16_t port = take ? take() : 0;
    if (port == 0) {
      why = "no port";
      return false;
    }
    if (port == 0xFFFF) {  // no room for RTCP above it
      if (give) give(port);
      continue;
    }
    why = rtp_.start(std::string(), port);
    if (!why.empty()) {
      if (give) give(port);
      continue;
    }
    why = rtcp_.start(std::string(), static_cast<uint16_t>(port + 1));
    if (!why.empty()) {
      // RTP is stopped again before the port goes back, so a failed attempt leaves nothing bound.
      rtp_.stop();
      if (give) give(port);
      continue;
    }
    port_ = port;
    // Kept only on success, for close to return the port.
    give_ = give;
    why.clear();
    return true;
  }
  why = "no free port pair after " + std::to_string(kMaxAttempts) + " attempts";
  return false;
}

void RtpPortPair::close() {
  if (port_ == 0) return;
  rtp_.stop();
  rtcp_.stop();
  allow_none();
  if (give_) give_(port_);
  // Zeroing port_ makes a second close do nothing.
  port_ = 0;
}
