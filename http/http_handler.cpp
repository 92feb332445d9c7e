#include "http/http_handler.h"

#include <poll.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http/websocket_frame.h"
#include "net/net_result.h"
#include "net/socket_io.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/result_code.h"
#include "config/rtmp_config.h"

namespace {

constexpr st_utime_t ms_to_us(int ms) { return static_cast<st_utime_t>(ms) * 1000; }

const char* verdict_text(HTTPHandler::Verdict v) {
  switch (v) {
    case HTTPHandler::Verdict::Idle:
      return "idle";
    case HTTPHandler::Verdict::SlowRequest:
      return "request not complete in time";
    case HTTPHandler::Verdict::SendStalled:
      return "peer does not read";
    case HTTPHandler::Verdict::LingerOver:
    case HTTPHandler::Verdict::Keep:
      break;
  }
  return "";
}

}  // namespace

bool HTTPHandler::s_sendfile = true;

HoldBudget& HTTPHandler::partial_requests() {
  static HoldBudget budget("http requests", "arriving", HoldBudget::Rule::Oldest,
                           [] { return static_cast<size_t>(RTMPConfig::mMaxPartialRequests); });
  return budget;
}

void HTTPHandler::set_request_since(st_utime_t at) {
  request_since_ = at;
  partial_.hold(at != 0 ? 1 : 0);
}

HTTPHandler::HTTPHandler(st_netfd_t sock, void*, bool ssl)
    : CTcpHandler(sock, ssl),
      send_lock_(st_mutex_new()),
      reply_cond_(st_cond_new()),
      last_active_(st_utime()),
      born_(st_utime()) {
  parser_.drop_request_bodies();
  if (ssl_socket_ != nullptr)
    ssl_socket_->onRecordsHeld([this](size_t bytes) {
      tls_held_ = bytes;
      account();
    });
}

HTTPHandler::~HTTPHandler() {
  st_mutex_destroy(send_lock_);
  st_cond_destroy(reply_cond_);
}

// ---- input --------------------------------------------------------------------------------------

int HTTPHandler::handleInput(Brennavoltique::_tagIOEvent& ev) {
  touch();
  recv_state_ = RecvState::Busy;
  int rc = CTcpHandler::handleInput(ev);
  if (rc == 0 && broken_) rc = RC_DISCONNECT;
  recv_share_ += static_cast<size_t>(ev.length > 0 ? ev.length : 0);
  if (rc == 0 && recv_share_ >= kRecvShare) {
    // Still marked busy: a wake-up meant for the socket read must not be used up by this yield.
    recv_share_ = 0;
    st_usleep(0);
    if (broken_) rc = RC_DISCONNECT;
  }
  if (recv_state_ != RecvState::Closing) recv_state_ = RecvState::Reading;
  return rc;
}

int HTTPHandler::recv_data(const char* data, int len) {
  if (lingering_) return 0;  // the answer that closes has gone out; the rest is dropped
  if (websocket_ != nullptr) return websocket_input(data, len);
  // A live player's connection carries no further requests; what it sends is not read as such.
  if (is_player()) return 0;
  int rc = parser_.put_data(data, len);
  while (rc == 0) {
    set_request_since(0);
    if (handle_message() != 0) return RC_DATA_FORMAT;
    if (wait_reply() != 0) return RC_DISCONNECT;
    // A live player's body lasts as long as the connection: its "close" means only that.
    if (close_after_reply_ && !is_player()) {
      if (wait_flushed() != 0) return RC_DISCONNECT;
      close_answered();
      return 0;
    }
    if (websocket_ != nullptr) {
      // Bytes that followed the upgrade request are the client's first frames.
      const std::string rest = parser_.take_buffer();
      return rest.empty() ? 0 : websocket_input(rest.data(), static_cast<int>(rest.size()));
    }
    if (is_player()) return 0;
    if (hold_input(kMaxQueuedOutput, kMaxQueuedOutput / 2) != 0) return RC_DISCONNECT;
    if (!message_done() || broken_) return RC_DISCONNECT;
    rc = parser_.put_data(nullptr, 0);
  }
  if (rc != RC_BUSY) {
    diag("http session(%p:%s) recv_data error(%d)", (void*)this, host_.c_str(), rc);
    note_close("protocol error(%d)", rc);
    if (rc != RC_DATA_FORMAT || parser_.failure_status() == 0) return RC_DATA_FORMAT;
    // The client is told why before the close, as the answers it already had were.
    refuse_request(parser_.failure_status());
    if (broken_ || wait_flushed() != 0) return RC_DISCONNECT;
    close_answered();
    return 0;
  }
  if (!parser_.has_partial())
    set_request_since(0);
  else if (request_since_ == 0)
    set_request_since(st_utime());
  return 0;
}

int HTTPHandler::websocket_input(const char* data, int len) {
  const int rc = websocket_->process(data, len);
  if (rc != 0) {
    const std::string why = websocket_->end_text();
    if (!why.empty()) note_close("%s", why.c_str());
  }
  // The answer to a close frame goes out before the connection ends.
  if (rc == RC_DISCONNECT) wait_flushed();
  if (rc != 0) return rc;
  // Each ping queues a pong: a client that pings without reading is held once its own output
  // passes what headers and the odd pong ever make (its media is not counted: it is the log's).
  const size_t limit = static_cast<size_t>(RTMPConfig::mFlvBlock) * 1024 + kMaxControlOutput;
  return hold_input(limit, limit);
}

int HTTPHandler::hold_input(size_t limit, size_t resume) {
  if (send_thread_ == nullptr || queued_bytes() <= limit) return 0;
  const st_utime_t until = input_pause_.begin(st_utime());
  while (!broken_ && !closed_ && queued_bytes() > resume) {
    const st_utime_t now = st_utime();
    if (now >= until) return paused_too_long(now);
    const RecvState was = recv_state_;
    recv_state_ = RecvState::Waiting;
    flush_waiter_ = true;
    const int r = st_cond_timedwait(reply_cond_, until - now);
    flush_waiter_ = false;
    recv_state_ = was;
    if (r != 0 && errno != ETIME) {
      input_pause_.end(st_utime());
      return RC_DISCONNECT;
    }
  }
  input_pause_.end(st_utime());
  return (broken_ || closed_) ? RC_DISCONNECT : 0;
}

int HTTPHandler::wait_reply() {
  // With requests already waiting behind the answer (pipelined: in the parser, or sent and not
  // read yet), an answer on its way to the peer holds the client's input back: a pause like any
  // other. A file the kernel sends holds none of our memory, so without this a client that
  // pipelines and reads a little would be served for ever at the pace it chooses. An answer still
  // being made (a listing waiting for the worker on a busy server) waits on us, not on the peer:
  // that time is not the client's to pay. Both are looked at every kPipelineCheckUs.
  st_utime_t until = 0;  // while paused: the moment the pause must have ended by
  while (reply_open_ && !broken_ && !closed_) {
    const st_utime_t now = st_utime();
    const bool on_its_way = send_busy_ || queued_bytes() > 0;
    const bool held = on_its_way && (parser_.has_partial() || unread_input());
    if (held && until == 0) until = input_pause_.begin(now);
    if (!held && until != 0) {
      input_pause_.end(now);
      until = 0;
    }
    if (until != 0 && now >= until) return paused_too_long(now);
    const RecvState was = recv_state_;
    recv_state_ = RecvState::Waiting;
    const int r = st_cond_timedwait(
        reply_cond_, until != 0 ? std::min(until - now, kPipelineCheckUs) : kPipelineCheckUs);
    recv_state_ = was;
    if (r != 0 && errno != ETIME) break;
  }
  if (until != 0) input_pause_.end(st_utime());
  return (broken_ || closed_ || reply_open_) ? RC_DISCONNECT : 0;
}

bool HTTPHandler::unread_input() const {
  // Bytes only: the end of a client that shut its sending side down after its request is no
  // request.
  int bytes = 0;
  return sock_ != nullptr && ioctl(st_netfd_fileno(sock_), FIONREAD, &bytes) == 0 && bytes > 0;
}

int HTTPHandler::paused_too_long(st_utime_t now) {
  input_pause_.end(now);
  end_line("peer sends faster than it reads");
  return RC_DISCONNECT;
}

int HTTPHandler::wait_flushed(size_t limit) {
  // Nothing to wait for without a send coroutine (a connection object without a socket).
  if (send_thread_ == nullptr) return 0;
  while (!broken_ && !closed_ && ((limit == 0 && send_busy_) || queued_bytes() > limit)) {
    const RecvState was = recv_state_;
    recv_state_ = RecvState::Waiting;
    flush_waiter_ = true;
    const int r = st_cond_wait(reply_cond_);
    flush_waiter_ = false;
    recv_state_ = was;
    if (r != 0) return RC_DISCONNECT;
  }
  return (broken_ || closed_) ? RC_DISCONNECT : 0;
}

void HTTPHandler::close_answered() {
  // Nothing the peer sends from here on is read: a client that floods behind a refused (or any
  // closing) answer costs us the answer and no more, however long it goes on.
  if (sock_ != nullptr) ::shutdown(st_netfd_fileno(sock_), SHUT_WR);
  lingering_ = true;
  linger_since_ = st_utime();
  parser_.take_buffer();
  set_request_since(0);
  // A close with unread bytes resets the connection, and the reset drops whatever the peer has
  // not acknowledged yet: the answer must have reached it first. Over loopback it has at once;
  // a peer that takes nothing is let go after kLingerMs all the same.
  const RecvState was = recv_state_;
  while (!broken_ && !closed_ && unacknowledged_output() &&
         st_utime() - linger_since_ < ms_to_us(kLingerMs)) {
    recv_state_ = RecvState::Waiting;
    st_cond_timedwait(reply_cond_, kAckCheckUs);
    recv_state_ = was;
  }
  request_end("answer sent, the connection not kept");
}

bool HTTPHandler::unacknowledged_output() const { return ::unacknowledged_output(sock_); }

// ---- answers in progress ------------------------------------------------------------------------

void HTTPHandler::reply_begin() { reply_open_ = true; }

void HTTPHandler::reply_end() {
  if (!reply_open_) return;
  reply_open_ = false;
  touch();
  st_cond_broadcast(reply_cond_);
}

void HTTPHandler::abort_connection() {
  broken_ = true;
  // The receive loop ends on the request wherever it stands. A wake-up alone can be used up by
  // a yield between two reads (the end of a turn), and the loop would then wait for a peer that
  // sends nothing more, with no watch left to end it.
  end_requested_ = true;
  wake_recv();
}

void HTTPHandler::wake_recv() {
  if (recv_thread_ == nullptr || recv_thread_ == st_thread_self()) return;
  if (recv_state_ == RecvState::Waiting)
    st_cond_broadcast(reply_cond_);
  else if (recv_state_ == RecvState::Reading)
    st_thread_interrupt(recv_thread_);
  // Busy: it sees the mark when it returns to its loop. Closing: it is ending already.
}

void HTTPHandler::close() {
  recv_state_ = RecvState::Closing;
  CTcpHandler::close();
  st_cond_broadcast(reply_cond_);
}

// ---- output -------------------------------------------------------------------------------------

int HTTPHandler::flush_data(bool force) {
  account();
  if (force || pending_.size() > static_cast<size_t>(RTMPConfig::mHttpCache)) flush_send();
  return 0;
}

void HTTPHandler::account() { account_.hold(pending_.size() + sending_bytes_.size() + tls_held_); }

void HTTPHandler::end_line(const char* cause) {
  note_close("%s", cause);
  // A player's own close line names it.
  if (!is_player()) diag("http session(%p:%s) closed: %s", (void*)this, host_.c_str(), cause);
}

void HTTPHandler::drop_by_budget(const char* cause) {
  if (broken_ || closed_) return;
  note_close("%s", cause);
  abort_connection();
  if (writing_ && send_thread_ != nullptr && send_thread_ != st_thread_self())
    st_thread_interrupt(send_thread_);
}

int HTTPHandler::handle_send() {
  CAutoLock lock(send_lock_);
  if (sending_bytes_.empty())
    sending_bytes_.swap(pending_);  // the common case moves no byte
  else
    sending_bytes_.append(pending_);
  pending_.clear();
  return 0;
}

void HTTPHandler::drop_pending() {
  CAutoLock lock(send_lock_);
  pending_.clear();
  account();
}

void HTTPHandler::drop_output() {
  // A write in flight still reads the send buffer; only the send coroutine's end may empty it, and
  // the connection's close waits for that before a player leaves its stream.
  if (!writing_) sending_bytes_.clear();
  drop_pending();
}

int HTTPHandler::write_out() {
  writing_ = true;
  write_since_ = st_utime();
  int rc = 0;
  if (ssl_) {
    rc = send_func_ ? send_func_(sock_, sending_bytes_) : net_result::kNotAllowed;
  } else {
    const ssize_t n =
        st_write(sock_, sending_bytes_.data(), sending_bytes_.size(), ST_UTIME_NO_TIMEOUT);
    if (n != static_cast<ssize_t>(sending_bytes_.size())) {
      send_errno_ = errno;
      rc = errno == ETIME ? RC_TIME_OUT : RC_SEND_FAILED;
    }
  }
  writing_ = false;
  if (rc == 0) {
    sending_bytes_.clear();
    account_.took();
  }
  account();
  return rc;
}

int HTTPHandler::direct_socket() const {
  if (ssl_ || broken_ || closed_ || send_busy_ || writing_ || sock_ == nullptr) return -1;
  if (!pending_.empty() || !sending_bytes_.empty()) return -1;
  return st_netfd_fileno(sock_);
}

void HTTPHandler::took_bytes(size_t) {
  account_.took();
  // The scheduler's last clock reading: the log's flush writes to every viewer in one turn.
  last_active_ = st_utime_last_clock();
}

int HTTPHandler::write_shared(ViewerLog* log, LogViewer* self, size_t max_bytes) {
  if (log == nullptr) return 0;
  writing_ = true;
  write_since_ = st_utime();
  const size_t batch = ssl_ ? kTlsSendBatch : kSendBatch;
  const LogWrite w = write_from_log(*log, self, sock_, ssl_ ? &send_func_ : nullptr,
                                    max_bytes != 0 ? std::min(max_bytes, batch) : batch);
  writing_ = false;
  if (w.err != 0) {
    if (!ssl_) send_errno_ = w.err;
    const int rc = ssl_ ? w.err : (w.err == ETIME ? RC_TIME_OUT : RC_SEND_FAILED);
    return rc < 0 ? rc : -rc;
  }
  if (w.bytes == 0) return 0;
  took_bytes(w.bytes);
  return 1;
}

int HTTPHandler::send_data(bool) {
  if (send_busy_) return 0;
  send_busy_ = true;
  int result = 0;
  size_t share = 0;
  const bool by_kernel = !ssl_ && s_sendfile && sock_ != nullptr;
  while (!closed_ && !broken_) {
    if (log_mid_unit()) {
      const int r = write_log();
      if (r < 0) {
        result = -r;
        abort_connection();
        break;
      }
      if (r > 0) continue;
    }
    handle_send();
    if (sending_bytes_.empty() && by_kernel) {
      // Nothing queued before the file's bytes: the kernel moves them, no copy through us.
      writing_ = true;
      write_since_ = st_utime();
      int r = send_file_piece(st_netfd_fileno(sock_), kSendBatch);
      if (r == 1 && st_netfd_poll(sock_, POLLOUT, ST_UTIME_NO_TIMEOUT) != 0) r = RC_SEND_FAILED;
      writing_ = false;
      if (r == 0 || r == 1 || r == RC_USER_MAX) {
        touch();
        if (r != 1) account_.took();
        if (r != 1) share += kSendBatch;
        if (share >= kSendShare) {
          share = 0;
          st_usleep(0);
        }
        continue;
      }
      if (r != RC_SKIP) {
        result = r;
        abort_connection();
        break;
      }
    }
    // Behind what was queued, the pieces of a file being served, up to one batch per write.
    const size_t batch = ssl_ ? kTlsSendBatch : kSendBatch;
    while (!by_kernel && sending_bytes_.size() < batch) {
      const int r = handle_hls(sending_bytes_);
      if (r == 0) continue;
      if (r == RC_USER_MAX || r == RC_SKIP) break;
      // The file cannot be read to the length we announced: the peer must not wait for bytes that
      // will never come.
      result = r;
      abort_connection();
      break;
    }
    if (broken_) break;
    if (sending_bytes_.empty()) {
      // Its own bytes are out: then the stream's shared log, from where this viewer stands.
      const int r = write_log();
      if (r == 0) break;
      if (r < 0) {
        result = -r;
        abort_connection();
        break;
      }
      continue;
    }
    account();
    const size_t n = sending_bytes_.size();
    const int rc = write_out();
    if (rc != 0) {
      result = rc;
      abort_connection();
      break;
    }
    touch();
    share += n;
    if (share >= kSendShare) {
      share = 0;
      st_usleep(0);
    }
  }
  if (result == RC_TIME_OUT)
    note_close("peer does not read");
  else if (result == RC_SEND_FAILED && send_errno_ != 0)
    note_send_failed(send_errno_);
  else if (result != 0)
    note_close("send failed(%d)", result);
  if (broken_) {
    sending_bytes_.clear();
    drop_pending();
  }
  account();
  send_busy_ = false;
  if (flush_waiter_ || broken_) st_cond_broadcast(reply_cond_);
  return result;
}

// ---- the listener's watch -----------------------------------------------------------------------

HTTPHandler::Verdict HTTPHandler::watch(st_utime_t now) const {
  if (closed_) return Verdict::Keep;
  if (lingering_)
    return now - linger_since_ > ms_to_us(kLingerMs) ? Verdict::LingerOver : Verdict::Keep;
  if (writing_ && now - write_since_ > ms_to_us(kSendStallMs)) return Verdict::SendStalled;
  if (broken_) return Verdict::Keep;
  if (request_since_ != 0 && now - request_since_ > ms_to_us(kRequestTimeoutMs))
    return Verdict::SlowRequest;
  if (ssl_ && ssl_socket_ != nullptr && !ssl_socket_->handshakeDone() &&
      now - born_ > ms_to_us(kHandshakeTimeoutMs))
    return Verdict::SlowRequest;
  if (is_player() || reply_open_ || send_busy_ || recv_state_ != RecvState::Reading)
    return Verdict::Keep;
  if (now - last_active_ > ms_to_us(kIdleTimeoutMs)) return Verdict::Idle;
  return Verdict::Keep;
}

void HTTPHandler::end_by_watch(Verdict verdict) {
  if (verdict == Verdict::Keep) return;
  if (!broken_ && verdict != Verdict::LingerOver) end_line(verdict_text(verdict));
  abort_connection();
  if (verdict == Verdict::SendStalled && writing_ && send_thread_ != nullptr)
    st_thread_interrupt(send_thread_);
}
