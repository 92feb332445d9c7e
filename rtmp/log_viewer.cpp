#include "rtmp/log_viewer.h"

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
  const size_t listed = log.gather(v, s->iovs, max_bytes);
  if (listed == 0) return result;
  if (tls != nullptr) {
    // A TLS record needs the bytes in one piece: one copy per batch, never per viewer and message.
    for (const iovec& io : s->iovs)
      s->flat.append(static_cast<const char*>(io.iov_base), io.iov_len);
    result.err = *tls ? (*tls)(sock, s->flat) : -1;
  } else {
    result.err = write_gathered(sock, s->iovs, ST_UTIME_NO_TIMEOUT);
  }
  // The log outlives this write: a viewer leaves it only once its coroutine has ended.
  log.advance(v, result.err == 0 ? listed : 0);
  if (result.err == 0) result.bytes = listed;
  return result;
}
