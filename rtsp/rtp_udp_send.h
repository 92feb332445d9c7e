#pragma once
// The UDP players' side of a stream's fan-out: every player's datagrams of a batch interval, for
// every track, gathered into as few sendmmsg calls as the system allows from the stream's RTP
// port. Messages to many players share one call (an unconnected socket names the address per
// message); consecutive equal-sized packets of a frame go as one segmented message
// (UDP_SEGMENT) that the kernel cuts into datagrams. The packets are the shared runs' own bytes:
// nothing is copied per player.
#include <netinet/in.h>

#include <cstddef>
#include <vector>

#include "rtsp/rtp_run.h"

class StUdpServer;

class RtpUdpSender {
 public:
  // Messages per call: the system's bound for one sendmmsg (UIO_MAXIOV).
  static constexpr size_t kMaxMessages = 1024;
  // Datagram bytes after which the sending coroutine lets the others run: a batch for a thousand
  // players must not keep the only thread for its whole length.
  static constexpr size_t kYieldBytes = 256 * 1024;

  // Queues runs[from..] for the player at `addr`, sending what is queued first when the call
  // would grow too long. `runs` and `addr` must stay until flush() returns.
  void add(StUdpServer& sock, const std::vector<Brennavoltique::RtpRun*>& runs, size_t from,
           const sockaddr_in* addr);
  // Sends everything queued.
  void flush(StUdpServer& sock);

 private:
  struct Entry {
    const std::vector<Brennavoltique::RtpRun*>* runs;
    size_t from;
    const sockaddr_in* addr;
  };
  void build(bool segment);

  std::vector<Entry> entries_;
  Brennavoltique::UdpBatch batch_;
  size_t since_yield_ = 0;
};
