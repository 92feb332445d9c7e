/*
 * Sends a gather list without waiting, in chunks of at most kMaxGatherEntries, and stops at the
 * first short or refused write.
 */
#include "net/gather_write.h"

#include <sys/socket.h>

#include <cerrno>

#include <algorithm>

int write_gathered_now(int fd, const std::vector<iovec>& iovs, size_t& sent) {
  sent = 0;
  for (size_t off = 0; off < iovs.size();) {
    const size_t n = std::min(kMaxGatherEntries, iovs.size() - off);
    size_t want = 0;
    for (size_t i = off; i < off + n; ++i) want += iovs[i].iov_len;
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(&iovs[off]);
    msg.msg_iovlen = n;
    const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      return errno;
    }
    sent += static_cast<size_t>(w);
    // A short write means the buffer filled; sending the next chunk would skip this chunk's unsent
    // tail.
    if (static_cast<size_t>(w) < want) return 0;
    off += n;
  }
  return 0;
}
