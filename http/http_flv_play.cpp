// HTTPSession: live play over HTTP-FLV and WebSocket-FLV.
//
// Joining. The answer's head and the FLV file header are queued before the session joins the
// stream's hub, but the sender is not woken for them: when the stream has no hub the client gets a
// plain 404 instead of a 200 that would never carry a byte (a later publish would not attach it).
// Once joined, the hub feeds the session under its own lock, and nothing it calls waits.
//
// Own bytes and media. What is this viewer's own goes to its pending output under the send lock:
// the answer's head and the FLV header, the stream's metadata and sequence headers until the viewer
// has them (put_rtmp), WebSocket control frames. Media it reads from the stream's shared log of its
// framing (hub/viewer_log.h; one log each for chunked, raw and WebSocket): put_data only starts it
// there at the frame offered, the first it can decode from (a key frame; in a stream without
// video any frame), which for a joiner may be the newest key frame the log has not flushed yet.
// Once its headers are out the hub offers it nothing more: later metadata and sequence headers are
// entries of the log as well.
//
// The log's rules are this viewer's, written once for every viewer of the server:
// - a tag's frame head, header and tail are built once per log; its body stays in the publisher's
//   buffer and goes into every socket from there;
// - the hub flushes the log in batches, one gather write per caught-up viewer: each frame as it
//   comes while the process is idle, mHttpCache bytes or mWaitSleep ms under load; headers, the
//   audio of a stream without video and the end of a stream go at once;
// - a viewer the socket did not take whole, and every viewer over TLS, is written by its own send
//   coroutine from its place (HTTPHandler::write_shared), after its own bytes and never with one of
//   them inside a tag written in part (log_mid_unit);
// - a viewer more than mFlvBlock KiB behind the log's end is moved on to a key frame (a stream
//   without video: to any frame), so its picture is never built on a missing reference; a slow
//   viewer holds up neither the publisher nor the others;
// - a viewer that takes no byte for kSendStallMs is let go (the listener's watch).
//
// Ending. When the server stops, a player gets the end of its answer behind the last byte of the
// log (end_answer): the last chunk of an HTTP-FLV body, a closing frame (going away) over
// WebSocket; a raw body ends with the connection. A client can then tell the stream's end from a
// cut, which a partly sent tag still is: the end never lands inside one.
//
// Leaving. A joined session is detached from its hub exactly once: when its connection closes, or
// at the latest when it is destroyed. Once a connection plays, whatever else the client sends is
// not read as requests (HTTPHandler::recv_data), and over WebSocket only control frames count.
#include <new>

#include <cstring>

#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "http/websocket_frame.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "media/flv_codec_params.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/result_code.h"

namespace {

// The 200 of an HTTP-FLV play. HTTP/1.1 clients get a chunked body; HTTP/1.0 clients cannot
// decode chunks, so theirs is the bare FLV stream, ended by the connection's close.
class FlvResponse : public CHttpResponse {
 public:
  explicit FlvResponse(const std::string& version) : CHttpResponse(version) {}

  int init_play(bool chunked, const std::string& origin) {
    const int rc = init_ok("chunked", "0", origin);
    if (rc != 0 || chunked) return rc;
    for (auto it = headers.begin(); it != headers.end();) {
      if (it->name == "Transfer-Encoding")
        it = headers.erase(it);
      else
        ++it;
    }
    headers.emplace_back("Connection", "close");
    return 0;
  }
};

// The subprotocol we answer with: the first one the client offers (the header lists them in its
// order of preference, and the answer must name exactly one of them, or none).
std::string first_protocol(const std::string& offered) {
  const size_t end = offered.find(',');
  std::string p = offered.substr(0, end);
  const size_t b = p.find_first_not_of(" \t");
  const size_t e = p.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
}

}  // namespace

FlvFraming HTTPSession::framing() const {
  if (type_ == HTTP_WEBSOCKET_PLAYER) return FlvFraming::kWebSocket;
  return flv_chunked_ ? FlvFraming::kChunked : FlvFraming::kRaw;
}

int HTTPSession::income_flv(std::string& key, CHttpPackage& request) {
  if (is_player()) return -1;
  if (!admit_player(key, request)) {
    refuse_play(HTTP_FLV_PLAYER, "401", "Access Forbidden");
    return -1;
  }
  // The authorisation exchange suspends us; the connection may have ended meanwhile.
  if (is_closed() || is_broken()) return -1;
  flv_chunked_ = !request.is_http10();
  FlvResponse response(version_);
  if (response.init_play(flv_chunked_, origin_) != 0) {
    answer_error_ = RC_DATA_FORMAT;
    abort_connection();
    return -1;
  }
  return join_stream(key, HTTP_FLV_PLAYER, response.get_header());
}

int HTTPSession::income_websocket(std::string& key, CHttpPackage& request) {
  if (is_player()) return -1;
  const std::string ws_key = request.get_value("Sec-WebSocket-Key");
  if (ws_key.empty()) {
    send_failed("400", "Bad Request");
    return -1;
  }
  // The same stream over another framing is the same play: it is asked for exactly as HTTP-FLV.
  if (!admit_player(key, request)) {
    refuse_play(HTTP_WEBSOCKET_PLAYER, "401", "Access Forbidden");
    return -1;
  }
  if (is_closed() || is_broken()) return -1;
  // Sec-WebSocket-Version is not checked: every client in use speaks 13.
  CHttpResponse response(version_);
  if (response.init_websocket(WebSocketUtils::accept_key(ws_key),
                              first_protocol(request.get_value("Sec-WebSocket-Protocol")),
                              origin_) != 0) {
    answer_error_ = RC_DATA_FORMAT;
    abort_connection();
    return -1;
  }
  WebSocketHandler* handler = new (std::nothrow) WebSocketHandler();
  if (handler == nullptr) {
    answer_error_ = RC_NO_MEMORY;
    abort_connection();
    return -1;
  }
  const int rc = join_stream(key, HTTP_WEBSOCKET_PLAYER, response.get_header());
  if (rc != 0) {
    delete handler;
    return -2;
  }
  // Pongs and the answer to a close go out under the send lock, behind whole media frames.
  handler->setSendCall([this](const std::string& frame) { send_ws_control(frame); });
  // A turn takes a few of the client's frames, as it takes a few requests of any connection.
  handler->setMessageDone([this] { return message_done(); });
  websocket_ = handler;
  return 0;
}

void HTTPSession::set_application(RTMPHubLink* app) {
  app_ = app;
  const size_t at = flv_flags_at_;
  flv_flags_at_ = std::string::npos;
  if (app == nullptr || at == std::string::npos || at >= pending_.size() || at < 4 ||
      pending_.compare(at - 4, 4, CHttpFlv::kSignature, 4) != 0)
    return;  // the header is out already (or there is none): it keeps both flags
  // Players wait for every stream the header announces: a video-only stream announced with audio
  // never starts in some of them. A stream that has shown neither yet keeps both.
  const char flags = CHttpFlv::header_flags(app->has_audio(), app->has_video());
  if (flags != 0) pending_[at] = flags;
}

int HTTPSession::join_stream(const std::string& key, HttpType type, const std::string& head) {
  size_t queued_before = 0;
  size_t intro_size = 0;
  {
    CAutoLock lock(send_lock_);
    type_ = type;
    stream_key_ = key;
    queued_before = pending_.size();
    pending_ += head;
    flv_.put_hdr(framing(), pending_);
    intro_size = pending_.size() - queued_before;
    flv_flags_at_ = pending_.rfind(CHttpFlv::kSignature, std::string::npos, 4);
    if (flv_flags_at_ != std::string::npos) flv_flags_at_ += 4;
    // Not woken yet: taken back below when there is no stream.
  }
  if (rtmpManager.add_flv(key, this)) {
    joined_ = true;
    // A viewer only receives from here on: the request's deep frames are given back.
    trim_stacks();
    CAutoLock lock(send_lock_);
    flush_data(true);
    return 0;
  }
  {
    CAutoLock lock(send_lock_);
    type_ = HTTP_UNDECIDED;
    stream_key_.clear();
    if (pending_.size() != queued_before + intro_size) {
      // The sender took our head already (it was woken for an earlier answer): the client has a
      // 200 it can only see end.
      abort_connection();
      return -1;
    }
    pending_.resize(queued_before);
  }
  refuse_play(type, "404", "Not Found");
  return -1;
}

void HTTPSession::send_ws_control(const std::string& frame) {
  CAutoLock lock(send_lock_);
  if (closing_) return;
  if (!frame.empty() && (static_cast<uint8_t>(frame[0]) & 0x0F) == WS_CLOSE) {
    // The client leaves: what it has not been sent is of no use to it, and nothing may follow the
    // closing frame (the log is not read past it either: write_log, direct_fd).
    closing_ = true;
    pending_.clear();
  }
  pending_ += frame;
  flush_data(true);
}

int HTTPSession::put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) {
  CAutoLock lock(send_lock_);
  if (!is_player() || closing_) return 0;
  if (flv_.put_rtmp(framing(), type, payload, timestamp, pending_) == 0) flush_data(true);
  return 0;
}

const LogFraming* HTTPSession::log_framing() {
  if (!is_player()) return nullptr;
  return &flv_log_framing(framing());
}

int HTTPSession::direct_fd() {
  if (closing_) return -1;
  return direct_socket();
}

void HTTPSession::wrote(size_t bytes) {
  drop_logged_ = false;
  took_bytes(bytes);
  // The flush may have brought it to the end of the log: its coroutine sends the answer's end.
  if (end_asked_ && !closing_) flush_send();
}

void HTTPSession::failed(int err) {
  note_send_failed(err);
  abort_connection();
}

void HTTPSession::refuse_play(HttpType type, const char* status, const char* reason) {
  note_close("refused(%s %s)", status, reason);
  refused_info_ = info_as(type);
  send_failed(status, reason);
}

void HTTPSession::dropped() {
  if (drop_logged_) return;
  drop_logged_ = true;
  diag("%s data block reach max & drop new data!", get_info().c_str());
}

int HTTPSession::write_log() {
  // Once the answer's end is queued (the client closed, or the server ends the answer), no more
  // media goes out; but a message the socket took in part is finished, or the end would land
  // inside it and break the client's framing.
  if (closing_ && !inside_entry()) return 0;
  const int r = write_shared(log_, this, closing_ ? 1 : 0);
  if (r > 0) drop_logged_ = false;
  if (r != 0 || !end_asked_ || closing_) return r;
  // Everything flushed is out: once that is all the log holds, the end goes behind it.
  if (log_ != nullptr && log_->place_pos(this) < log_->end_pos()) return 0;
  CAutoLock lock(send_lock_);
  closing_ = true;
  flv_.put_end(framing(), pending_);
  return pending_.empty() ? 0 : 1;
}

void HTTPSession::end_answer() {
  if (!is_player() || closing_ || end_asked_) return;
  end_asked_ = true;
  flush_send();
}

bool HTTPSession::queued_output() const {
  if (HTTPHandler::queued_output()) return true;
  if (!is_player() || is_closed() || is_broken()) return false;
  // A player behind in the log has been sent bytes that are not out yet, as one whose answer has
  // not got its end.
  if (log_ != nullptr && log_->unwritten(this)) return true;
  return end_asked_ && !closing_;
}

int HTTPSession::put_data(SharedBuffer*, bool) {
  CAutoLock lock(send_lock_);
  if (!is_player() || closing_ || log_ == nullptr) return -1;
  // On the stream's log the frame is there already: this viewer starts at it, and its own
  // coroutine or the log's next flush writes it.
  return log_->start(this) ? 1 : -1;
}

int HTTPSession::put_cached(SharedBuffer* buffer, uint64_t timestamp, int32_t composition) {
  CAutoLock lock(send_lock_);
  if (!is_player() || closing_) return -1;
  // Ahead of where it starts in the log, as its own bytes: a copy, made once per cached message
  // of a joiner.
  std::string body(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  if (buffer->carries_composition() && buffer->composition_time() != composition)
    flv_set_composition_time(reinterpret_cast<uint8_t*>(&body[0]), composition);
  if (flv_.put_rtmp(framing(), buffer->get_type_id(), body, timestamp, pending_) == 0)
    flush_data(true);
  return 1;
}

void HTTPSession::stream_ended() {
  CAutoLock lock(send_lock_);
  if (!pending_.empty()) flush_data(true);
}

void HTTPSession::leave_stream() {
  if (!joined_) return;
  joined_ = false;
  diag("%s had been closed: %s.", get_info().c_str(), close_cause());
  drop_output();
  rtmpManager.delete_flv(stream_key_, this);
}
