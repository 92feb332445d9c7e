#include "hub_ports/log_viewer.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "net/gather_write.h"

namespace {
// Scratch of one write, lent for its duration: a viewer waiting for its next batch holds none, and
// the kept sets keep their capacity (no allocation on steady sending). The pool holds as many as
// there are writes suspended at once, far below the number of viewers.
struct Scratch {
  std::vector<iovec> iovs;
  std::string flat;
};
constexpr size_t kScratchKept = 64;
constexpr size_t kKeptIovecs = 256;
constexpr size_t kKeptFlatBytes = 256 * 1024;
constexpr st_utime_t kLogStallUs = static_cast<st_utime_t>(kLogStallMs) * 1000;

std::vector<std::unique_ptr<Scratch>>& pool() {
  // One OS thread: every connection's send coroutine shares it.
  static std::vector<std::unique_ptr<Scratch>> p;
  return p;
}

Scratch* lend() {
  if (pool().empty()) return new Scratch;
  Scratch* s = pool().back().release();
  pool().pop_back();
  return s;
}

void give_back(Scratch* s) {
  s->iovs.clear();
  s->flat.clear();
  if (s->iovs.capacity() > kKeptIovecs) std::vector<iovec>().swap(s->iovs);
  if (s->flat.capacity() > kKeptFlatBytes) std::string().swap(s->flat);
  if (pool().size() < kScratchKept) {
    pool().emplace_back(s);
  } else {
    delete s;
  }
}
}  // namespace

LogWrite write_from_log(LogReader& log, LogViewer* v, st_netfd_t sock, const LogTlsSend* tls,
                        size_t max_bytes) {
  LogWrite result;
  const std::unique_ptr<Scratch, void (*)(Scratch*)> s(lend(), &give_back);
  for (;;) {
    s->iovs.clear();
    const size_t listed = log.gather(v, s->iovs, max_bytes);
    if (listed == 0) return result;
    if (tls != nullptr) {
      // A TLS record needs the bytes in one piece: one copy per batch, never per viewer and
      // message. The copy is ours: the log need not keep its entries while the peer reads.
      for (const iovec& io : s->iovs)
        s->flat.append(static_cast<const char*>(io.iov_base), io.iov_len);
      log.advance(v, listed);
      result.err = *tls ? (*tls)(sock, s->flat) : -1;
      if (result.err == 0) result.bytes = listed;
      return result;
    }
    size_t sent = 0;
    result.err = write_gathered_now(st_netfd_fileno(sock), s->iovs, sent);
    if (result.err != 0) {
      log.advance(v, 0);
      return result;
    }
    // The rest of the entry the socket stopped inside becomes ours, so the viewer stands at an
    // entry's end (where the cap may move it) while it waits for its peer.
    const size_t rest = sent < listed ? log.to_entry_end(v, sent) : 0;
    size_t skip = sent;
    for (const iovec& io : s->iovs) {
      if (s->flat.size() == rest) break;
      if (skip >= io.iov_len) {
        skip -= io.iov_len;
        continue;
      }
      const size_t n = std::min(io.iov_len - skip, rest - s->flat.size());
      s->flat.append(static_cast<const char*>(io.iov_base) + skip, n);
      skip = 0;
    }
    log.advance(v, sent + rest);
    if (rest > 0) {
      const ssize_t w = st_write(sock, s->flat.data(), s->flat.size(), kLogStallUs);
      if (w != static_cast<ssize_t>(s->flat.size())) {
        result.err = errno != 0 ? errno : EIO;
        return result;
      }
    }
    result.bytes = sent + rest;
    if (result.bytes > 0) return result;
    // Nothing taken: wait for room holding nothing of the log (it may move the viewer meanwhile).
    if (st_netfd_poll(sock, POLLOUT, kLogStallUs) != 0) {
      result.err = errno != 0 ? errno : EIO;
      return result;
    }
  }
}
