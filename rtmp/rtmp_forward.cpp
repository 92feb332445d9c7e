#include "rtmp/rtmp_forward.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "net/net_result.h"
#include "net/socket_io.h"
#include "rtmp/relay_rules.h"
#include "rtmp/rtmp_control.h"
#include "rtmp/rtmp_handshake.h"
#include "rtmp/rtmp_url.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

namespace {

// Transaction ids of the publish sequence; the answer to "createStream" drives the rest.
constexpr double kTidConnect = 1;
constexpr double kTidReleaseStream = 2;
constexpr double kTidFcPublish = 3;
constexpr double kTidCreateStream = 4;
constexpr double kTidCheckBw = 5;
constexpr double kTidPublish = 6;

// The only status that tells a publisher it may send media.
constexpr const char* kPublishStart = "NetStream.Publish.Start";

void put_be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

}  // namespace

RTMPForward::RTMPForward(RTMPHubLink* app) : STClient(), RTMPParse(), application_(app) {
  // Everything this client sends itself goes on message stream 0 until the target names the
  // stream it created for us.
  message_stream_id = 0;
  hub_link = app;
  if (app != nullptr) {
    time_lock_hook = [app]() { return app->get_time_lock(); };
  }
  // A relay speaks RTMPS exactly when our own listener does.
  ssl_ = RTMPConfig::mRtmpSSL;
  if (ssl_) {
    send_hook = [this](st_netfd_t fd, std::string& text) {
      if (ssl_socket_ == nullptr) return net_result::kSendFailed;
      return ssl_socket_->bioWriteData(fd, static_cast<int>(text.size()), text.data(), true);
    };
  }
}

RTMPForward::~RTMPForward() {
  // The hub disconnects before it deletes; this only covers a client that was never started.
  STClient::stopPollThread();
  free_data();
  free_shared_cache();
}

// ------------------------------------------------------------------------------------ connection

int RTMPForward::disconnect() {
  // The hub lets a link go when its stream ends, and after the link's own end.
  close_cause_.note("its stream ended");
  if (!is_webrtc_ && application_ != nullptr) application_->delete_forward(this);
  STClient::disconnect();
  return 0;
}

int RTMPForward::connect(const std::string& address, int timeout_ms) {
  if (STClient::connect(address, timeout_ms) != 0) {
    disconnect();
    diag("%s connnect %s failed", get_info(false).c_str(), address.c_str());
    return kConnectFailed;
  }
  target_ = address;
  return hand_shake(timeout_ms) ? 0 : kConnectFailed;
}

bool RTMPForward::read_exact(char* buf, int n, st_utime_t deadline) {
  int got = 0;
  while (got < n) {
    const st_utime_t now = st_utime();
    if (now >= deadline) return false;
    const st_utime_t left = deadline - now;
    if (ssl_socket_ != nullptr) {
      int len = n - got;
      if (ssl_socket_->bioReadSome(sock_, len, buf + got, left) != 0 || len <= 0) return false;
      got += len;
    } else {
      const ssize_t r = st_read(sock_, buf + got, static_cast<size_t>(n - got), left);
      if (r <= 0) return false;
      got += static_cast<int>(r);
    }
  }
  return true;
}

bool RTMPForward::hand_shake(int timeout_ms) {
  // A target that accepts and then says nothing must not hold the relay coroutine (and the
  // publisher that may wait for it) for ever: the whole exchange shares one deadline.
  const st_utime_t budget =
      static_cast<st_utime_t>(timeout_ms > 0 ? timeout_ms : kConnectTimeoutMs) * 1000ULL;
  const st_utime_t deadline = st_utime() + budget;
  const char* failed = nullptr;

  char c0 = static_cast<char>(kHandshakeVersion);
  char c1[kHandshakeSize];
  c1[0] = static_cast<char>(kHandshakeVersion);
  for (int i = 1; i < 8; ++i) c1[i] = 0;
  for (size_t i = 8; i < kHandshakeSize; ++i) c1[i] = static_cast<char>(rand() & 0xFF);
  char s0 = 0;
  char s1[kHandshakeSize];
  char s2[kHandshakeSize];

  if (send_all(ssl_socket_, sock_, &c0, 1) != 1) {
    failed = "rtmp client send c0 failed";
  } else if (send_all(ssl_socket_, sock_, c1, kHandshakeSize) != int(kHandshakeSize)) {
    failed = "rtmp client send c1 failed";
  } else if (!read_exact(&s0, 1, deadline)) {
    failed = "rtmp client recv s0 failed";
  } else if (!read_exact(s1, kHandshakeSize, deadline)) {
    failed = "rtmp client recv s1 failed";
  } else if (send_all(ssl_socket_, sock_, s1, kHandshakeSize) != int(kHandshakeSize)) {
    failed = "rtmp client send c2 failed";
  } else if (!read_exact(s2, kHandshakeSize, deadline)) {
    failed = "rtmp client recv s2 failed";
  }
  if (failed != nullptr) {
    diag("%s", failed);
    disconnect();
    return false;
  }
  diag("%s hand shake success.", get_info(false).c_str());
  return true;
}

int RTMPForward::rtmp_build() {
  (void)recv_ring.initRingbuffer();
  const int rc = startPollThread();
  if (rc != 0) return rc;
  built_ = true;
  built_watch_.reset();
  send_connect();
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "releaseStream", kTidReleaseStream);
  AMF_Utils::amf_write(enc, stream_);
  send_command(enc.buf);

  enc.buf.clear();
  AMF_Utils::amf_write_call(enc, "FCPublish", kTidFcPublish);
  AMF_Utils::amf_write(enc, stream_);
  send_command(enc.buf);

  enc.buf.clear();
  AMF_Utils::amf_write_call(enc, "createStream", kTidCreateStream);
  send_command(enc.buf);

  enc.buf.clear();
  AMF_Utils::amf_write_call(enc, "_checkbw", kTidCheckBw);
  send_command(enc.buf);
  return 0;
}

void RTMPForward::fail_link() {
  {
    CAutoLock lock(queue_mutex);
    queue_closed = true;
  }
  ready_ = false;
  // Ending the connection makes the receive coroutine see end of stream and run handleClose,
  // which empties the queue; the hub then finds the client closed and retries the target.
  if (sock_ != nullptr) ::shutdown(st_netfd_fileno(sock_), SHUT_RDWR);
}

int RTMPForward::handleClose() {
  {
    CAutoLock lock(queue_mutex);
    queue_closed = true;
  }
  ready_ = false;
  free_data();
  // Both coroutines end here; a link that never ran its coroutines never had a connection to end.
  if (!close_printed_ && (send_started_ || recv_started_)) {
    close_printed_ = true;
    diag("%s close: %s", get_info(false).c_str(), close_cause_.text());
  }
  return 0;
}

int RTMPForward::handleOutput() {
  while (!stop_) {
    if (!(is_minmsg() && is_timeout())) {
      send_ready = true;
      if (!wait_send()) break;
    }
    const int rc = send_data(sock_);
    if (rc == 0) {
      send_ready = true;
    } else if (rc != net_result::kTimeOut) {
      // A failed write leaves the stream with a hole: the connection is done.
      close_cause_.note("send failed(%d)", rc);
      return rc;
    }
  }
  return 0;
}

int RTMPForward::handleInput(Brennavoltique::_tagIOEvent& ev) {
  if (ev.length <= 0 || ev.bytes == nullptr) return 0;
  if (is_close()) return 0;
  if (recv_ring.writeRingbuffer(ev.bytes, static_cast<size_t>(ev.length)) < 0) {
    diag("%s recv_data error(%s)", get_info(false).c_str(), "receive buffer full");
    close_cause_.note("protocol error(receive buffer full)");
    fail_link();
    return kProtocolError;
  }
  try {
    parse_message();
  } catch (const std::exception& e) {
    diag("%s recv_data error(%s)", get_info(false).c_str(), e.what());
    close_cause_.note("protocol error(%s)", e.what());
    fail_link();
    return kProtocolError;
  }
  return 0;
}

// ------------------------------------------------------------------------------------ sending

int RTMPForward::put_data(SharedBuffer* buf, bool force) {
  {
    CAutoLock lock(queue_mutex);
    if (queue_closed) return kClosed;
  }
  const uint8_t type = buf->get_type_id();
  if ((type == rtmp_msg::kAudio || type == rtmp_msg::kVideo) && !ready_) return kNotReady;
  if (!put_shared_buffer(buf, force)) return kRefused;
  if (queue_overflowed(buf)) {
    // A target that floods us with requests (pings) and does not read what we answer: the same
    // caps as a session's, and the same end.
    close_cause_.note("send queue overflow(%d)", static_cast<int>(send_queue.size()));
    fail_link();
    return 0;  // queued: released with the rest of the queue when the link ends
  }
  flush_data(force);
  return 0;
}

void RTMPForward::flush_data(bool force) {
  // The send coroutine remembers a wake-up that arrives while it writes, so every decision to
  // flush may signal: nothing queued meanwhile waits for the next batch.
  if (force || (is_minmsg() && is_timeout())) {
    send_ready = false;
    flush_send();
  }
}

void RTMPForward::send_command(const std::string& payload) {
  put_rtmp(rtmp_msg::kAmf0Command, message_stream_id, payload, 0, rtmp_csid::kCommand);
}

void RTMPForward::send_connect() {
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "connect");
  AMF_Utils::amf_write(enc, kTidConnect);
  AMF_Utils::amf_write(enc, relay_connect_object(conninfo_, rewrite_, rewrite_tcurl_, target_,
                                                 RTMPConfig::mRtmpPort));
  send_command(enc.buf);
}

void RTMPForward::send_publish() {
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "publish", kTidPublish);
  AMF_Utils::amf_write(enc, stream_);
  AMF_Utils::amf_write(enc, "live");
  send_command(enc.buf);
  // Our Set Chunk Size right behind it; everything queued so far was cut at 128 bytes.
  std::string size;
  put_be32(size, RTMPConfig::mOutChunkSize);
  put_rtmp(rtmp_msg::kSetChunkSize, 0, size, 0, rtmp_csid::kControl);
  set_out_chunk_size(RTMPConfig::mOutChunkSize);
}

void RTMPForward::send_setdataframe() {
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "@setDataFrame");
  AMF_Utils::amf_write(enc, "onMetaData");
  AMF_Utils::amf_write(enc, metadata_);
  put_rtmp(rtmp_msg::kData, message_stream_id, enc.buf, 0, rtmp_csid::kCommand);
}

// ------------------------------------------------------------------------------------ receiving

void RTMPForward::handle_message(RtmpMessage* msg, unsigned, bool&) {
  // Whatever follows a refusal in the same read changes nothing any more.
  if (is_close()) return;
  if (handle_control(*this, *msg, control_rules::kPublishClient)) return;
  const std::string self = get_info(false);
  SharedBuffer* body = msg->body;
  const size_t len = body != nullptr ? static_cast<size_t>(body->used_bytes) : 0;
  const uint8_t* p = body != nullptr ? body->payload_data : nullptr;

  switch (msg->type_id) {
    case rtmp_msg::kPeerBandwidth:
    case rtmp_msg::kAbort:
      // Flow-control hints for a receiver; a publisher has nothing to do with them.
      return;
    case rtmp_msg::kAmf3Command:
    case rtmp_msg::kAmf0Command: {
      RtmpDecoder dec;
      const size_t skip = msg->type_id == rtmp_msg::kAmf3Command ? 1 : 0;
      if (len > skip) dec.buf.assign(reinterpret_cast<const char*>(p) + skip, len - skip);
      dec.context = msg->type_id == rtmp_msg::kAmf3Command ? "handle_invoke3" : "handle_invoke";
      handle_invoke(msg, dec);
      return;
    }
    case rtmp_msg::kData: {
      RtmpDecoder dec;
      if (len > 0) dec.buf.assign(reinterpret_cast<const char*>(p), len);
      dec.context = "forward msg_amf_meta";
      const std::string name = AMF_Utils::amf_load_string(dec);
      if (msg->stream_id != message_stream_id) {
        diag("%s notify1 %s", self.c_str(), name.c_str());
      } else if (name != "@setDataFrame" && name != "onMetaData") {
        diag("%s notify0 %s", self.c_str(), name.c_str());
      }
      return;
    }
    case rtmp_msg::kAggregate:
      throw std::runtime_error(self + " streaming FLV not supported");
    default:
      diag("%s unknown message: %02x", self.c_str(), msg->type_id);
      return;
  }
}

void RTMPForward::handle_invoke(RtmpMessage*, RtmpDecoder& dec) {
  const std::string self = get_info(false);
  const std::string name = AMF_Utils::amf_load_string(dec);
  // Only these answers move the publish on. Everything else ("onFCPublish", "onBWDone",
  // "_onbwcheck"...) is skipped unread: targets shape them freely, and ffmpeg's listener answers
  // FCPublish with a bare "onFCPublish" that has no transaction id at all.
  if (name != "_result" && name != "_error" && name != "onStatus") return;
  const double tid = AMF_Utils::amf_load_number(dec);

  if (name == "_result" && tid == kTidCreateStream) {
    if (stream_created_) return;  // a repeated answer must not publish twice
    AMF_Utils::amf_load(dec);     // the command object, usually null
    const double id = AMF_Utils::amf_load_number(dec);
    // The id becomes a 32-bit field of every chunk header we write; anything else is a broken peer.
    if (!(id >= 0 && id <= 4294967295.0))
      throw std::runtime_error(self + " bad stream id(createStream)");
    message_stream_id = static_cast<uint32_t>(id);
    diag("%s create stream id(%f, %d)", self.c_str(), id, static_cast<int>(message_stream_id));
    stream_created_ = true;
    send_publish();
    return;
  }

  if (name == "onStatus") {
    std::string code;
    if (!dec.buf.empty() && dec.pos < dec.buf.size()) {
      AMF_Utils::amf_load(dec);  // the command object, null
      if (dec.pos < dec.buf.size()) {
        const AMFValue info = AMF_Utils::amf_load(dec);
        if (info.type() == AMF_OBJECT) {
          const AMFValue c = rtmp_get(info.as_object(), "code", AMFValue(AMF_NULL));
          if (c.type() == AMF_STRING) code = c.as_string();
        }
      }
    }
    if (code == kPublishStart) {
      // Only the answer to our own "publish" opens the way for media.
      if (stream_created_ && !ready_) {
        send_setdataframe();
        ready_ = true;
      }
      return;
    }
    // Refused (bad name, stream busy, unpublished...): not a protocol fault, but nothing will
    // flow on this link. Close it, so that the hub retries the target later.
    close_cause_.note("publish refused(%s)", code.empty() ? "no code" : code.c_str());
    fail_link();
    return;
  }

  if (name == "_error" && (tid == kTidConnect || tid == kTidCreateStream || tid == kTidPublish)) {
    // Without a connection, a stream or a publish nothing will ever flow on this link either.
    close_cause_.note("request refused(%d)", static_cast<int>(tid));
    fail_link();
    return;
  }
  // The "_result" of the other requests and the "_error" of the optional ones change nothing.
}

// ------------------------------------------------------------------------------------ set-up

void RTMPForward::set_rewrite(const std::string& rewrite) {
  rewrite_ = rewrite;
  if (rewrite == "false" || rewrite == "true") return;
  std::string tcurl, stream;
  if (parse_rtmp_url(rewrite, tcurl, stream)) {
    rewrite_tcurl_ = tcurl;
    stream_ = stream;
  }
}

void RTMPForward::set_stream(const std::string& stream) {
  if (rewrite_tcurl_.empty()) stream_ = stream;
}

void RTMPForward::set_conninfo(const amf_object_t& conninfo) {
  conninfo_ = conninfo;
  conninfo_[kRelayOriginKey] = AMFValue(std::to_string(RTMPConfig::mRtmpPort));
}

void RTMPForward::expire_unready() {
  if (ready_ || !built_ || !built_watch_.isTimeOut(kReadyTimeoutMs) || is_close()) return;
  close_cause_.note("publish not accepted within %d ms", kReadyTimeoutMs);
  fail_link();
}

bool RTMPForward::is_close() {
  CAutoLock lock(queue_mutex);
  return queue_closed;
}

std::string RTMPForward::get_info(bool detail) {
  char self[32];
  snprintf(self, sizeof self, "%p", static_cast<void*>(this));
  std::string text = std::string(is_webrtc_ ? "webrtc-forward(obj: " : "rtmp-forward(obj: ") +
                     self + ", ip: " + target_;
  if (detail) {
    size_t queued = 0, large = 0, small = 0;
    queue_stats(queued, large, small);
    text += ", queue: " + std::to_string(queued) + "." + std::to_string(large) + "." +
            std::to_string(small);
  }
  return text + ")";
}
