#pragma once
// The UDP port pair of one RTSP stream: RTP on an even port from the server's pool, RTCP on the
// next one. Both receivers take datagrams only from the sources the hub allows (the publisher's
// address and declared ports, when it sends RTP over UDP); anything else is dropped before it
// reaches a parser or a queue, so nobody else can inject media into a stream or fill its queues.
// The RTP socket is also the one the stream's media goes out from to UDP players.
#include <netinet/in.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "rtsp/rtp_udp_server.h"

// A receiver that passes on only datagrams from the sources it was told: one IPv4 address and the
// ports the publisher declared for its tracks. On an RTP receiver (`lock_ssrc`), each declared
// port carries only the payload types of the tracks it was declared for, and takes the SSRC of
// the first packet it sends; later packets from that port with another SSRC are dropped: a forger
// who guessed the address and port still cannot take over the stream, nor feed one track through
// the port of another that the publisher declared and leaves idle. Nothing passes until told.
class RtpSourceFilter : public CRTPUdpServer {
 public:
  // How many sources one receiver keeps (one per track the publisher sets up).
  static constexpr size_t kMaxSources = 8;

  explicit RtpSourceFilter(bool lock_ssrc = false) : lock_ssrc_(lock_ssrc) {}

  // Adds one source: address and port in network order, and the payload type of the track it is
  // declared for (kAnyPayload: every type; a port declared for two tracks carries both). False
  // when the address differs from the sources' so far, or kMaxSources are held.
  static constexpr int kAnyPayload = -1;
  bool allow(uint32_t addr, uint16_t port, int payload = kAnyPayload);
  void allow_none() { count_ = 0; }
  // Takes or refuses a datagram (and locks the SSRC on its first RTP packet).
  bool allows(const sockaddr_in& from, const char* bytes, int length);
  uint64_t dropped() const { return dropped_; }
  // Of those, the RTP packets from a declared address and port with a payload type that port was
  // not declared for (the publisher's own, as far as anyone can tell), and the last one's type.
  uint64_t unlisted() const { return unlisted_; }
  int last_unlisted() const { return last_unlisted_; }
  // What becomes of a datagram from no allowed source (the players' RTCP on the hub's RTCP
  // port): handed to `others` when set, counted as dropped either way.
  using others_fn = std::function<void(const sockaddr_in& from, const char* bytes, int length)>;
  void set_others(others_fn others) { others_ = std::move(others); }

  int handleInput(Brennavoltique::_tagIOEvent& ev) override;

 private:
  struct Source {
    uint16_t port = 0;
    bool ssrc_known = false;
    uint32_t ssrc = 0;
    bool any_payload = false;
    uint64_t payloads[2] = {0, 0};  // one bit per payload type (7 bits)
    void add(int payload);
    bool carries(int payload) const;
  };
  bool lock_ssrc_;
  uint32_t addr_ = 0;
  Source sources_[kMaxSources];
  size_t count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t unlisted_ = 0;
  int last_unlisted_ = -1;
  others_fn others_;
};

class RtpPortPair {
 public:
  // Attempts at binding a pair before giving up: ports held by other programs are skipped, but a
  // host that refuses every bind must not keep a SETUP busy for the whole pool.
  static constexpr int kMaxAttempts = 64;

  using port_source = std::function<uint16_t()>;
  using port_sink = std::function<void(uint16_t)>;

  RtpPortPair() = default;
  ~RtpPortPair();
  RtpPortPair(const RtpPortPair&) = delete;
  RtpPortPair& operator=(const RtpPortPair&) = delete;

  // Takes ports from `take` until RTP binds on an even port P and RTCP on P + 1. A port whose
  // pair could not be bound goes back through `give` at once. False with `why` when the pool is
  // exhausted (`take` gives 0) or kMaxAttempts pairs failed; nothing stays bound then.
  bool open(const port_source& take, const port_sink& give, std::string& why);
  // Stops both receivers and gives the port back; harmless when not open.
  void close();
  bool is_open() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  RtpSourceFilter& rtp() { return rtp_; }
  RtpSourceFilter& rtcp() { return rtcp_; }
  // One track of the publisher, of `payload`, sends from addr, RTP from rtp_port and RTCP from
  // rtcp_port (network order). False when the sources cannot be taken (another address, too many
  // tracks).
  bool allow(uint32_t addr, uint16_t rtp_port, uint16_t rtcp_port,
             int payload = RtpSourceFilter::kAnyPayload) {
    return rtp_.allow(addr, rtp_port, payload) && rtcp_.allow(addr, rtcp_port);
  }
  void allow_none() {
    rtp_.allow_none();
    rtcp_.allow_none();
  }

 private:
  RtpSourceFilter rtp_{true};
  RtpSourceFilter rtcp_{false};
  uint16_t port_ = 0;
  port_sink give_;
};
