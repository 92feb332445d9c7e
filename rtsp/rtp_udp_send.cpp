#include "rtsp/rtp_udp_send.h"

#include <st.h>

#include <cerrno>

#include "net/st_udp_server.h"
#include "runtime/diag.h"

using Brennavoltique::RtpRun;

namespace {
// Segmented UDP sends, until the system refuses one.
bool s_segment = true;
}  // namespace

void RtpUdpSender::build(bool segment) {
  batch_.clear();
  for (const Entry& e : entries_) batch_.add(*e.runs, e.from, e.addr, segment);
}

void RtpUdpSender::add(StUdpServer& sock, const std::vector<RtpRun*>& runs, size_t from,
                       const sockaddr_in* addr) {
  if (from >= runs.size()) return;
  // A player's messages for one batch interval are far fewer than the bound: sending the queue
  // before it could pass the bound keeps every call within it.
  size_t packets = 0;
  for (size_t r = from; r < runs.size(); ++r) packets += runs[r]->packets().size();
  if (batch_.count() + packets > kMaxMessages) flush(sock);
  entries_.push_back(Entry{&runs, from, addr});
  batch_.add(runs, from, addr, s_segment);
}

void RtpUdpSender::flush(StUdpServer& sock) {
  if (entries_.empty()) return;
  for (int attempt = 0; attempt < 2 && batch_.count() > 0; ++attempt) {
    const bool segment = s_segment;
    int error = 0;
    sock.send_batch(batch_.msgs(), static_cast<unsigned>(batch_.count()), error);
    // A system that cannot segment datagrams says so at the first segmented send: from then on
    // every packet is a message of its own (a receiver drops the repeated ones).
    if (segment &&
        (error == EINVAL || error == EIO || error == EOPNOTSUPP || error == ENOPROTOOPT)) {
      s_segment = false;
      diag("rtp udp sender(%p) segmented udp sends refused(%d), one datagram per packet",
           (void*)this, error);
      build(false);
      continue;
    }
    break;
  }
  size_t bytes = 0;
  for (const Entry& e : entries_)
    for (size_t r = e.from; r < e.runs->size(); ++r) bytes += (*e.runs)[r]->size();
  entries_.clear();
  batch_.clear();
  since_yield_ += bytes;
  if (since_yield_ >= kYieldBytes) {
    since_yield_ = 0;
    st_usleep(0);
  }
}
