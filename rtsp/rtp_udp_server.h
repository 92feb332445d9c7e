#pragma once
// The UDP receiver of one port of an RTSP hub's RTP/RTCP pair: every datagram goes to the
// receiver's own RTPParse, unless a notifier bound to (or probing for) its sender takes it. The
// socket work is StUdpServer's; this class only routes.
#include <st.h>

#include <cstdint>
#include <functional>
#include <map>

#include "net/io_event.h"
#include "net/st_udp_server.h"
#include "rtsp/rtp_parse.h"

// A notifier: gets the datagram and whether it is only being asked to claim its sender (probe);
// 0 from a probe claims the sender.
typedef std::function<int(Brennavoltique::_tagIOEvent&, bool probe)> rtp_notify_data0;

// A notifier bound to one sender, with the id it was added under.
struct rtp_notify_data1 {
  int id = 0;
  rtp_notify_data0 notify;
};

class CRTPUdpServer : public StUdpServer {
 public:
  CRTPUdpServer();
  ~CRTPUdpServer() override;

  // One datagram, under the receiver's lock: to the notifier bound to its sender, else to the
  // first pending notifier that claims it (which is then bound to that sender), else to the
  // parser. Always 0.
  int handleInput(Brennavoltique::_tagIOEvent& ev) override;

  Brennavoltique::RTPParse& getParse() { return parse_; }
  void add_notify(int id, const rtp_notify_data0& notify);
  void del_notify(int id);

  // The key of a sender: its port (network order) above its IPv4 address (network order).
  static uint64_t sender_key(const sockaddr_in& peer) {
    return (static_cast<uint64_t>(peer.sin_port) << 32) | peer.sin_addr.s_addr;
  }

 private:
  void unbind(int id);

  Brennavoltique::RTPParse parse_;
  st_mutex_t mutex_;
  std::map<int, rtp_notify_data0> pending_;
  std::map<uint64_t, rtp_notify_data1> bound_;
};
