#pragma once
// The UDP receiver of one port of an RTSP hub's RTP/RTCP pair: every datagram goes to the
// receiver's own RTPParse. The socket work is StUdpServer's; this class only hands on.
#include <st.h>

#include "net/io_event.h"
#include "net/st_udp_server.h"
#include "rtp/rtp_parse.h"

class CRTPUdpServer : public StUdpServer {
 public:
  CRTPUdpServer();
  ~CRTPUdpServer() override;

  // One datagram, under the receiver's lock, to the parser. Always 0.
  int handleInput(Brennavoltique::_tagIOEvent& ev) override;

  Brennavoltique::RTPParse& getParse() { return parse_; }

 private:
  Brennavoltique::RTPParse parse_;
  st_mutex_t mutex_;
};
