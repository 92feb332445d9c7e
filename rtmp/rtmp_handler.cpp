#include "rtmp/rtmp_handler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "net/net_result.h"
#include "net/socket_io.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_protocol.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

RTMPHandler::RTMPHandler(st_netfd_t sock, StTcpServer* server)
    : CTcpHandler(sock, RTMPConfig::mRtmpSSL),
      RTMPParse(),
      listener_(server),
      accepted_(st_utime()) {
  // Under TLS queued data is serialised and encrypted instead of written by reference.
  if (ssl_) send_hook = send_func_;
}

RTMPHandler::~RTMPHandler() {
  if (drained_ != nullptr) st_cond_destroy(drained_);
}

int RTMPHandler::send_data(bool) {
  const int rc = RTMPParse::send_data(sock_);
  if (drain_waiter_) st_cond_signal(drained_);
  return rc;
}

size_t RTMPHandler::reply_backlog() const {
  // Media is shared with every viewer and bounded by the queue's own caps; what a peer's input
  // makes us hold is our own messages, each an object and its bytes.
  size_t held = 0;
  for (const SharedBuffer* buf : send_queue)
    if (buf->buffer_kind == SharedBuffer::kKindPrebuilt)
      held += sizeof(SharedBuffer) + buf->prebuilt_chunks.capacity();
  return held;
}

int RTMPHandler::hold_input() {
  // A player that paused its stream is written nothing, so waiting for its queue to drain is
  // pointless: the queue's own caps end it when it keeps asking for answers.
  if (send_thread_ == nullptr || queue_paused || reply_backlog() <= kMaxReplyBacklog) return 0;
  if (drained_ == nullptr && (drained_ = st_cond_new()) == nullptr) return net_result::kNoMemory;
  const st_utime_t until = input_pause_.begin(st_utime());
  // Messages the send coroutine has taken are held until its write ends.
  while (!closed_ && !end_requested_ && (sending_ || reply_backlog() > kMaxReplyBacklog / 2)) {
    const st_utime_t now = st_utime();
    if (now >= until) {
      input_pause_.end(now);
      note_close("peer sends faster than it reads");
      return net_result::kRecvFailed;
    }
    drain_waiter_ = true;
    st_cond_timedwait(drained_, until - now);
    drain_waiter_ = false;
  }
  input_pause_.end(st_utime());
  return (closed_ || end_requested_) ? net_result::kRecvFailed : 0;
}

int RTMPHandler::recv_data(const char* bytes, int length) {
  if (length <= 0) return 0;
  in_rate_.add(length);
  if (!recv_ring.commit_room(bytes, static_cast<size_t>(length)) &&
      recv_ring.writeRingbuffer(bytes, static_cast<size_t>(length)) < 0) {
    // The stream would have a hole: nothing after it could be parsed correctly.
    diag("%s recv_data error(%s)", get_info(false).c_str(), "receive buffer full");
    note_close("protocol error(receive buffer full)");
    return net_result::kNoMemory;
  }
  try {
    const int rc = run_state();
    // A publisher's input never stops; anyone else's buffer is emptied after a burst (the
    // handshake, the commands) and would keep the size that burst gave it.
    if (!is_source()) recv_ring.shrink_when_empty();
    return rc;
  } catch (const std::exception& e) {
    const std::string info = get_info(false);
    diag("%s recv_data error(%s)", info.c_str(), e.what());
    // The session's own reasons begin with its description, which the close line gives anyway.
    const char* why = e.what();
    if (info.compare(0, std::string::npos, why, std::min(info.size(), strlen(why))) == 0 &&
        strlen(why) > info.size())
      why += info.size() + (why[info.size()] == ' ' ? 1 : 0);
    note_close("protocol error(%s)", why);
    return rtmp_result::kProtocolError;
  }
}

int RTMPHandler::run_state() {
  for (;;) {
    const State before = state_;
    int rc = 0;
    switch (state_) {
      case kHandleC0:
        rc = handle_c0();
        break;
      case kHandleC1:
        rc = handle_c1();
        break;
      case kHandleC2:
        rc = handle_c2();
        break;
      case kParseMessages:
        // One read is 4 KiB, so one turn may parse several: the share counts across them.
        for (;;) {
          size_t handled = 0;
          const int more = parse_message(messages_left(), &handled);
          messages_done(handled);
          if (more != kMoreMessages) return hold_input();
          if (!end_turn() || hold_input() != 0) return net_result::kRecvFailed;
        }
    }
    if (rc != 0 || state_ == before) return rc;
  }
}

int RTMPHandler::handle_c0() {
  if (!recv_ring.hasData(1)) return 0;
  char version = 0;
  recv_ring.readRingbuffer(&version, 1);
  if (static_cast<uint8_t>(version) != kHandshakeVersion) {
    diag("%s handle_c0() failed1", get_info(false).c_str());
    throw std::runtime_error("only plaintext handshake supported");
  }
  // S0 goes out at once, before C1 arrives.
  if (send_all(ssl_ ? ssl_socket_ : nullptr, sock_, &version, 1) != 1) {
    diag("%s handle_c0() failed2", get_info(false).c_str());
    return net_result::kSendFailed;
  }
  state_ = kHandleC1;
  return 0;
}

int RTMPHandler::handle_c1() {
  if (!recv_ring.hasData(kHandshakeSize)) return 0;
  uint8_t c1[kHandshakeSize];
  recv_ring.readRingbuffer(reinterpret_cast<char*>(c1), kHandshakeSize);
  std::string s1, s2, why;
  const HandshakeForm form = handshake_answer(c1, s1, s2, &why);
  form_ = form;
  if (!why.empty()) diag("try rtmp complex schema1 failed: %s", why.c_str());
  const char* kind = form == HandshakeForm::kSimple ? "simple" : "complex";
  Brennavoltique::CSSLSocket* tls = ssl_ ? ssl_socket_ : nullptr;
  // A reply that did not go out ends the connection: staying here would read C2 as a new C1.
  if (send_all(tls, sock_, s1.data(), static_cast<int>(s1.size())) != static_cast<int>(s1.size())) {
    diag("%s handle_c1() %s handshake failed1", get_info(false).c_str(), kind);
    return net_result::kSendFailed;
  }
  if (send_all(tls, sock_, s2.data(), static_cast<int>(s2.size())) != static_cast<int>(s2.size())) {
    diag("%s handle_c1() %s handshake failed2", get_info(false).c_str(), kind);
    return net_result::kSendFailed;
  }
  state_ = kHandleC2;
  return 0;
}

int RTMPHandler::handle_c2() {
  if (!recv_ring.hasData(kHandshakeSize)) return 0;
  recv_ring.erase(kHandshakeSize);
  ack_bytes = 1 + 2 * kHandshakeSize;
  sent_bytes = 1 + 2 * kHandshakeSize;
  state_ = kParseMessages;
  return 0;
}

void RTMPHandler::close() { CTcpHandler::close(); }

char* RTMPHandler::recv_room(size_t size) {
  // Over TLS the read holds ciphertext; the plain bytes come out of the decryption elsewhere.
  if (is_ssl() || !is_source() || state_ != kParseMessages) return nullptr;
  size_t room = 0;
  return recv_ring.write_room(size, &room);
}

namespace {
st_utime_t after_ms(st_utime_t from, uint32_t ms) { return ms == 0 ? 0 : from + ms * 1000ULL; }
}  // namespace

st_utime_t RTMPHandler::recv_deadline() {
  if (state_ != kParseMessages) return after_ms(accepted_, RTMPConfig::mHandshakeTimeout);
  if (kind_ == 0) return after_ms(accepted_, RTMPConfig::mRoleTimeout);
  if (role_at_ == 0) role_at_ = st_utime();
  // A player is bounded by its queue caps: a viewer may watch a quiet stream for as long as it
  // likes. A publisher that sends nothing holds its stream name and its players for nothing.
  if (kind_ != 3) return 0;
  return after_ms(media_at_ > role_at_ ? media_at_ : role_at_, RTMPConfig::mMediaTimeout);
}

void RTMPHandler::on_deadline() {
  if (state_ != kParseMessages)
    note_close("handshake not done within %u ms", RTMPConfig::mHandshakeTimeout);
  else if (kind_ == 0)
    note_close("no publish or play within %u ms", RTMPConfig::mRoleTimeout);
  else
    note_close("no media for %u ms", RTMPConfig::mMediaTimeout);
}

uint64_t RTMPHandler::partial_limit() const {
  return kind_ == 3 ? kMaxPartialBytes : kMaxPartialBytesIdle;
}

void RTMPHandler::flush_data(bool) {
  // Only our own messages and a late joiner's cached media are queued here (media reaches players
  // through the stream's log, which batches): they go at once.
  if (queue_paused) return;
  put_send_event();
}

int RTMPHandler::put_data(SharedBuffer* buf, bool force) {
  const bool queued = put_shared_buffer(buf, force);
  flush_data(force);
  return queued ? 0 : -1;
}

int RTMPHandler::put_send_event() {
  flush_send();
  return 0;
}
