// An RTSP connection's output, its publisher's frames and its clocks, as its stream's attachment
// and its own request side use them.
#include "rtsp/rtsp_session_member.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "hub/viewer_log.h"
#include "net/net_result.h"
#include "net/tcp_handler.h"
#include "rtsp/rtsp_message.h"
#include "rtsp/rtsp_parse.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/stopwatch.h"

uint64_t rtsp_now_ms() { return static_cast<uint64_t>(Brennavoltique::monotonic_ms()); }

RTSPSessionMember::RTSPSessionMember(CTcpHandler& conn, RTSPParse& parse)
    : conn_(conn), parse_(parse), send_lock_(st_mutex_new()), liveness_(rtsp_now_ms()) {
  // A TLS socket reports the bytes of records it holds back; account() adds them to the member's
  // own, so the output counted as waiting includes them.
  if (Brennavoltique::CSSLSocket* tls = conn_.get_ssl_socket())
    tls->onRecordsHeld([this](size_t bytes) {
      tls_held_ = bytes;
      account();
    });
}

// The condition variables are made only when first needed, so each is destroyed only if it exists.
RTSPSessionMember::~RTSPSessionMember() {
  if (send_lock_) st_mutex_destroy(send_lock_);
  if (drained_) st_cond_destroy(drained_);
  if (play_answered_) st_cond_destroy(play_answered_);
}

std::string RTSPSessionMember::session_info() const {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", static_cast<const void*>(&conn_));
  return std::string("rtsp-live(obj: ") + buf + ", ip: " + conn_.get_host() + ")";
}

// ---- a TCP publisher's frames -------------------------------------------------------------------

RTSPTcpData* RTSPSessionMember::get_data() { return parse_.getData(); }

void RTSPSessionMember::put_frame(RTSPTcpData* frame) { parse_.putCache(frame); }

// ---- queueing -----------------------------------------------------------------------------------

bool RTSPSessionMember::append_output(const char* head, size_t head_len, const std::string& body) {
  CAutoLock guard(send_lock_);
  // Output past kMaxPendingBytes is not queued: the connection is shut down instead, and the lock
  // is released first so the note and the shutdown run outside it.
  if (held_bytes() + head_len + body.size() > kMaxPendingBytes) {
    guard.unLock();
    // A stuck player, or a client that sends requests and never reads the replies.
    conn_.note_close("send buffer overflow(%zu bytes)", held_bytes());
    shut_down();
    return false;
  }
  pending_.append(head, head_len);
  pending_ += body;
  account();
  return true;
}

int RTSPSessionMember::push_data(const char* bytes, size_t len) {
  if (shutdown_ || conn_.is_closed()) return -1;
  if (!append_output(bytes, len, std::string())) return -1;
  wake_sender(false);
  return 0;
}

void RTSPSessionMember::reply(const std::string& cseq, const char* code, const char* reason,
                              const char* server,
                              const std::deque<std::pair<std::string, std::string>>& headers,
                              const std::string& body) {
  // Keeps the last refusal: a 2xx reply clears it, a 4xx one stores code and reason, for example
  // "455 Method Not Valid In This State"; 1xx, 3xx and 5xx replies leave it as it was.
  if (code[0] == '2')
    refused_.clear();
  else if (code[0] == '4')
    refused_ = std::string(code) + " " + reason;
  // The head carries the status line, Server, the request's CSeq and then the caller's headers in
  // their order; the body follows it in the same queued append.
  RTSPResponse response(nullptr);
  response.setVersion("RTSP/1.0");
  response.setStatusCode(code);
  response.setStatusDes(reason);
  response.setUnknown("Server", server);
  response.setUnknown("CSeq", cseq);
  for (const auto& h : headers) response.setUnknown(h.first, h.second);
  const std::string head = response.toString(false);
  if (append_output(head.data(), head.size(), body)) wake_sender(true);
}

void RTSPSessionMember::wake_sender(bool force) {
  if (force || !pending_.empty()) conn_.flush_send();
}

void RTSPSessionMember::account() { account_.hold(held_bytes() + tls_held_); }

bool RTSPSessionMember::has_output() const {
  // True while replies are queued or being written, or while the log still has bytes this viewer
  // has not written.
  if (!pending_.empty() || !writing_.empty()) return true;
  return log_ != nullptr && log_->unwritten(this);
}

bool RTSPSessionMember::drain_signal() {
  return drained_ != nullptr || (drained_ = st_cond_new()) != nullptr;
}

void RTSPSessionMember::wait_drain(st_utime_t us) {
  drain_waiter_ = true;
  st_cond_timedwait(drained_, us);
  drain_waiter_ = false;
}

void RTSPSessionMember::shut_down() {
  // Runs once: shutting the socket down both ways ends a receive blocked on it, and the drain and
  // PLAY waiters are woken to see shutdown_.
  if (shutdown_) return;
  shutdown_ = true;
  if (st_netfd_t sock = conn_.get_socket()) ::shutdown(st_netfd_fileno(sock), SHUT_RDWR);
  if (drain_waiter_) st_cond_signal(drained_);
  if (play_answered_) st_cond_signal(play_answered_);
}

// ---- as a viewer of the stream's log ------------------------------------------------------------

namespace {

// The log as a player's send coroutine reads it: whichever log the hub has the player on at each
// call, and none once the hub has let it go. A write that waits for its peer between two
// gathers (write_from_log) never touches a log that went meanwhile.
class CurrentLog : public LogReader {
 public:
  // Every call looks up the log afresh, so a log the hub replaced or released between calls is
  // never used; with no log, start fails and the reads give zero.
  explicit CurrentLog(const RTSPSessionMember& s) : s_(s) {}
  bool start(LogViewer* v) override { return s_.log() != nullptr && s_.log()->start(v); }
  size_t gather(LogViewer* v, std::vector<iovec>& out, size_t max_bytes) override {
    return s_.log() != nullptr ? s_.log()->gather(v, out, max_bytes) : 0;
  }
  void advance(LogViewer* v, size_t bytes) override {
    if (s_.log() != nullptr) s_.log()->advance(v, bytes);
  }
  size_t to_entry_end(const LogViewer* v, size_t bytes) const override {
    return s_.log() != nullptr ? s_.log()->to_entry_end(v, bytes) : 0;
  }
  uint64_t end_pos() const override { return s_.log() != nullptr ? s_.log()->end_pos() : 0; }
  uint64_t flushed_pos() const override {
    return s_.log() != nullptr ? s_.log()->flushed_pos() : 0;
  }
  uint64_t offered_pos() const override {
    return s_.log() != nullptr ? s_.log()->offered_pos() : 0;
  }
  uint64_t place_pos(const LogViewer* v) const override {
    return s_.log() != nullptr ? s_.log()->place_pos(v) : 0;
  }

 private:
  const RTSPSessionMember& s_;
};

}  // namespace

int RTSPSessionMember::direct_fd() {
  // Its own text goes first, and a write of its own coroutine must not be cut into.
  const st_netfd_t sock = conn_.get_socket();
  // The caller gets the raw descriptor only for a plain TCP socket that is open, not shut down and
  // not in a write; a TLS connection always gets -1.
  if (conn_.is_ssl() || out_busy_ || shutdown_ || conn_.is_closed() || sock == nullptr) return -1;
  if (!pending_.empty() || !writing_.empty()) return -1;
  return st_netfd_fileno(sock);
}

void RTSPSessionMember::wake() { conn_.flush_send(); }

void RTSPSessionMember::wrote(size_t) {
  // A completed write re-arms the media-drop line, so each run of drops is logged once.
  drop_logged_ = false;
  account_.took();
}

void RTSPSessionMember::failed(int err) {
  conn_.note_send_failed(err);
  shut_down();
}

void RTSPSessionMember::dropped() {
  if (drop_logged_) return;
  drop_logged_ = true;
  diag("%s send queue full, media dropped", session_info().c_str());
}

// ---- sending ------------------------------------------------------------------------------------

int RTSPSessionMember::write_log() {
  // Result: 1 when log bytes went out, 0 when there was nothing to write or no log or socket, -1
  // after noting why the write failed.
  const st_netfd_t sock = conn_.get_socket();
  if (log_ == nullptr || sock == nullptr) return 0;
  const bool tls = conn_.is_ssl();
  CurrentLog log(*this);
  // While set, direct_fd refuses, so no other write lands between this write's gathers.
  out_busy_ = true;
  const LogWrite w = write_from_log(log, this, sock, tls ? &conn_.get_send_func() : nullptr,
                                    tls ? kTlsLogWriteBatch : kLogWriteBatch);
  out_busy_ = false;
  if (w.err != 0) {
    // ETIME from a plain socket means the peer read nothing for kLogStallMs; over TLS any error is
    // reported as a send failure.
    if (!tls && w.err == ETIME)
      conn_.note_close("peer does not read for %d ms", kLogStallMs);
    else
      conn_.note_close("send failed(%d)", w.err);
    return -1;
  }
  if (w.bytes == 0) return 0;
  wrote(w.bytes);
  return 1;
}

int RTSPSessionMember::write_out() {
  const st_netfd_t sock = conn_.get_socket();
  if (conn_.is_ssl()) {
    const CTcpHandler::SendFunc& tls_send = conn_.get_send_func();
    // With no TLS send function nothing is written, and write_queued then shuts the connection
    // down.
    if (!tls_send) return net_result::kNotAllowed;
    return tls_send(sock, writing_);
  }
  const ssize_t n = st_write(sock, writing_.data(), writing_.size(), kSendTimeoutUs);
  // Only a complete write counts as success: a short write is a time-out if errno is ETIME,
  // otherwise a send failure.
  if (n == static_cast<ssize_t>(writing_.size())) return 0;
  return errno == ETIME ? net_result::kTimeOut : net_result::kSendFailed;
}

int RTSPSessionMember::write_queued() {
  for (;;) {
    bool moved = false;
    // The rest of an entry the log's flush stopped inside goes out before any byte of our own.
    if (inside_entry()) {
      const int r = write_log();
      if (r < 0) break;
      moved = r > 0;
    }
    {
      CAutoLock guard(send_lock_);
      // Swapping under the lock hands the whole queue to the writer at once, while appends go on
      // into the now empty pending_ without waiting for the socket.
      writing_.swap(pending_);
    }
    if (!writing_.empty()) {
      out_busy_ = true;
      const int rc = conn_.get_socket() == nullptr ? net_result::kSendFailed : write_out();
      out_busy_ = false;
      // A reply's buffer must not stay allocated for every player between requests.
      if (writing_.capacity() > kKeepWriteBuffer)
        std::string().swap(writing_);
      else
        writing_.clear();
      if (rc == 0) account_.took();
      account();
      // A caller waiting in wait_drain is woken after each batch so it can recheck how much is
      // still held.
      if (drain_waiter_) st_cond_signal(drained_);
      if (rc != 0) {
        if (rc == net_result::kTimeOut)
          conn_.note_close("peer does not read for %d ms", kLogStallMs);
        else
          conn_.note_close("send failed(%d)", rc);
        // A stream with a hole in it is of no use to the peer: the connection ends.
        shut_down();
        return rc;
      }
      moved = true;
    }
    const int r = write_log();
    if (r < 0) break;
    // The loop ends only once a pass moved neither queued bytes nor log bytes; a log error at
    // either point breaks out to the shutdown below.
    if (r == 0 && !moved) return 0;
  }
  shut_down();
  return net_result::kSendFailed;
}

// ---- a PLAY held back for a key frame -----------------------------------------------------------

void RTSPSessionMember::hold_play(const std::string& cseq) {
  play_waiting_ = true;
  play_cseq_ = cseq;
}

void RTSPSessionMember::wait_play(st_utime_t us) {
  if (play_answered_ == nullptr) play_answered_ = st_cond_new();
  // Each wakeup rechecks the conditions and waits only for the time left: with us at 5 s and a
  // wakeup after 2 s while the PLAY still waits, the next wait is 3 s.
  const st_utime_t until = st_utime() + us;
  while (play_waiting_ && play_answered_ != nullptr && !conn_.is_closed() && !shutdown_ &&
         !conn_.end_requested()) {
    const st_utime_t now = st_utime();
    if (now >= until) break;
    st_cond_timedwait(play_answered_, until - now);
  }
}

void RTSPSessionMember::wake_play() {
  if (play_answered_) st_cond_signal(play_answered_);
}

void RTSPSessionMember::answer_play(const std::string& rtp_info) {
  // Only the first answer counts: clearing play_waiting_ first makes later calls return at once
  // and ends the wait_play loop.
  if (!play_waiting_) return;
  play_waiting_ = false;
  reply(play_cseq_, "200", "OK", kServer, {{"RTP-Info", rtp_info}});
  if (play_answered_) st_cond_signal(play_answered_);
}
