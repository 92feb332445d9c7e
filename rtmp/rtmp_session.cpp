// Commands and roles of an RTMP session: "connect", "createStream", "releaseStream", "FCPublish",
// "publish", "FCUnpublish", "deleteStream", "play", "play2" and "pause", their replies, the
// admission through the authorisation service and the registrations in the stream registry.
#include "rtmp/rtmp_session.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include <cstdio>
#include <deque>
#include <stdexcept>

#include "net/socket_io.h"
#include "media/flv_codec_params.h"
#include "hub_ports/auth_path.h"
#include "rtmp/rtmp_control.h"
#include "rtmp/rtmp_protocol.h"
#include "rtmp/rtmp_url.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "config/rtmp_config.h"
#include "runtime/str_utils.h"
#include "stream_model/vhost_settings.h"

namespace {

// How long a refused connection waits for its refusal to be written before it closes, and the
// step it checks in. A peer that does not read is not waited for beyond this.
constexpr int kRefusalDrainMs = 500;
constexpr int kRefusalDrainStepMs = 10;
// Idle buffers a streaming player keeps in its pools: enough for the acknowledgement or ping it
// receives and the reply it sends, none of the large ones its set-up used.
constexpr size_t kPlayerSmallBuffers = 2;
constexpr size_t kPlayerLargeBuffers = 0;

RTMPSession::auth_fn s_auth = nullptr;
bool no_auth_service(const std::string&, const std::string& role, const std::string&) {
  if (RTMPConfig::mAuthUrl.empty()) return true;
  diag("auth-service not available, %s refused.", role.c_str());
  return false;
}

// The host[:port] of a tcUrl: between the scheme and the next "/" (or "?").
std::string tcurl_authority(const std::string& tcurl) {
  const size_t scheme = tcurl.find("://");
  if (scheme == std::string::npos) return std::string();
  const size_t from = scheme + 3;
  const size_t end = tcurl.find_first_of("/?", from);
  return tcurl.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

// How long a refusal written just before the connection ends may wait for the peer's window.
constexpr st_utime_t kRefusalWriteUs = 1000 * 1000;

// Commands that need a connected application: before "connect" they are refused and the
// connection ends (nothing else about the peer is known yet: no application, no tcUrl).
bool needs_connect(const std::string& command) {
  return command == "createStream" || command == "FCPublish" || command == "publish" ||
         command == "play" || command == "play2";
}

std::string lower(std::string text) {
  to_lower(text);
  return text;
}

// An optional command argument: undefined when the message ends before it.
AMFValue optional_value(RtmpDecoder& dec) {
  if (dec.pos >= dec.buf.size()) return AMFValue(AMF_UNDEFINED);
  return AMF_Utils::amf_load(dec);
}

}  // namespace

RTMPSession::RTMPSession(st_netfd_t sock, StTcpServer* server)
    : RTMPHandler(sock, server), watch_(true) {}

RTMPSession::~RTMPSession() {
  // The socketless publisher is deleted without close(): its registry entry was made and is
  // removed by the RTSP side, but its queue and idle buffers are ours to free.
  if (!closed_session_) {
    queue_closed = true;
    free_data();
    undo_registrations();
  }
  free_shared_cache();
}

void RTMPSession::set_auth_function(auth_fn fn) { s_auth = fn; }

// ---------------------------------------------------------------------------------------------
// Texts

std::string RTMPSession::get_type() const {
  if (kind_ == kRolePlayer) return "rtmp-player";
  if (kind_ == kRolePublisher) return "rtmp-publisher";
  return "rtmp-none";
}

bool RTMPSession::identity_of(const std::string& name, StreamIdentity& id) const {
  return ::stream_identity(authority_, identity_app_ + "/" + name, id) == IdentityError::None;
}

std::string RTMPSession::get_url() const { return get_url(stream_); }

std::string RTMPSession::get_url(const std::string& name) const {
  StreamIdentity id;
  return identity_of(name, id) ? id.url("rtmp") : std::string();
}

void RTMPSession::set_tcurl(const std::string& tcurl) {
  tcurl_ = tcurl;
  authority_ = tcurl_authority(tcurl);
  const size_t slash =
      tcurl.find('/', tcurl.find("://") == std::string::npos ? 0 : tcurl.find("://") + 3);
  identity_app_ = slash == std::string::npos ? std::string() : tcurl.substr(slash + 1);
}

void RTMPSession::fail(const std::string& reason) {
  throw std::runtime_error(get_info(false) + reason);
}

void RTMPSession::refuse_connect(double tid, const std::string& reason) {
  // The answer a refused "connect" gets: "_error" with the status object, which players and
  // encoders print. The reason texts begin with a space (they follow the description in the log).
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "_error", tid);
  AMF_Utils::amf_object_begin(enc);
  AMF_Utils::amf_object_write(enc, "level", AMFValue("error"));
  AMF_Utils::amf_object_write(enc, "code", AMFValue("NetConnection.Connect.Rejected"));
  AMF_Utils::amf_object_write(enc, "description", AMFValue("Connection rejected:" + reason));
  AMF_Utils::amf_object_end(enc);
  put_rtmp(rtmp_msg::kAmf0Command, 0, enc.buf, 0, rtmp_csid::kCommand);
  note_close("refused(NetConnection.Connect.Rejected)%s", reason.c_str());
  drain_before_close();
  fail(reason);
}

void RTMPSession::tell(const Refusal& why) {
  send_status(kRtmpMediaStream, why.chunk_stream_id, "error", why.code, why.description);
}

void RTMPSession::refuse(const Refusal& why) {
  note_close("refused(%s)%s", why.code, why.reason.c_str());
  tell(why);
  drain_before_close();
  fail(why.reason);
}

RTMPSession::Refusal RTMPSession::bad_name(bool publish) {
  if (publish)
    return {rtmp_csid::kPublishStatus, "NetStream.Publish.BadName", "Invalid stream name.",
            " invalid stream name."};
  return {rtmp_csid::kStatus, "NetStream.Play.Failed", "Invalid stream name.",
          " invalid stream name."};
}

RTMPSession::Refusal RTMPSession::taken(const std::string& url) {
  return {rtmp_csid::kPublishStatus, "NetStream.Publish.BadName",
          "Stream " + url + " already has a publisher.", " already have a publisher(" + url + ")"};
}

void RTMPSession::drain_before_close() {
  // Our messages are written by the send coroutine, and the close that follows a refusal stops
  // it: without this wait the refusal would be dropped from the queue unsent. Nothing is written
  // while paused, and a peer that does not read keeps us only this long.
  if (get_socket() == nullptr || queue_paused) return;
  for (int waited = 0; waited < kRefusalDrainMs; waited += kRefusalDrainStepMs) {
    size_t queued = 0, large = 0, small = 0;
    queue_stats(queued, large, small);
    if (queued == 0 || is_closed()) return;
    if (st_usleep(static_cast<st_utime_t>(kRefusalDrainStepMs) * 1000) != 0) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Attachment and the end of the connection

void RTMPSession::set_application(RTMPHubLink* app) {
  hub_link = app;
  if (app == nullptr) {
    time_lock_hook = nullptr;
    return;
  }
  time_lock_hook = [app]() { return app->get_time_lock(); };
}

void RTMPSession::undo_registrations() {
  // Every registration this session made, under the URL it was made with: the role and the
  // stream name alone would miss one made before a later command changed them.
  RTMPRegistryLink* registry = rtmp_registry();
  if (publisher_registered_) {
    publisher_registered_ = false;
    if (registry) registry->delete_publisher(publisher_url_, this);
  }
  if (player_registered_) {
    player_registered_ = false;
    if (registry) registry->delete_player(player_url_, this);
  }
}

void RTMPSession::close() {
  if (closed_session_) {
    RTMPHandler::close();
    return;
  }
  closed_session_ = true;
  RTMPHandler::close();
  {
    CAutoLock lock(queue_mutex);
    queue_closed = true;
  }
  // Nothing queued now will be sent: every buffer in the queue is let go of.
  free_data();
  peer_lines.end(get_info(false));
  diag("%s close: %s", get_info(false).c_str(), close_cause());
  undo_registrations();
  // The idle buffers go now; those consumers still hold come home to the pool, which outlives
  // this session until the last of them is back.
  free_shared_cache();
}

int RTMPSession::put_data(SharedBuffer* buf, bool force) {
  // Already being let go: nothing queued now would be sent, and a publisher that keeps the thread
  // busy could otherwise go on filling the queue until our receive coroutine gets to close us.
  if (overflowed_) return -1;
  // On the stream's log the frame is there already: this player starts at it.
  if (log_ != nullptr && buf->buffer_kind == SharedBuffer::kKindMedia) {
    const bool was_on = log_place.on;
    if (!log_->start(this)) return -1;
    if (!was_on) {
      // What was queued before it started (the stream's metadata at its join) goes ahead of
      // where it starts, which can be an entry the log held unwritten when it joined.
      const uint64_t at = log_->place_pos(this);
      for (SharedBuffer* queued : send_queue)
        if (queued->log_after > at) queued->log_after = at;
    }
    send_player_chunksize();
    return 1;
  }
  if (log_ != nullptr && log_place.on && buf->buffer_kind == SharedBuffer::kKindPrebuilt) {
    // A sequence header belongs ahead of the frame being offered, which the log holds already;
    // anything else goes behind what the log holds (a stream's end behind its last frame).
    buf->log_after = header_offer_ ? log_->offered_pos() : log_->end_pos();
  }
  const int queued = RTMPHandler::put_data(buf, force);
  if (queue_overflowed(buf)) {
    overflowed_ = true;
    note_close("send queue overflow(%d)", static_cast<int>(send_queue.size()));
    // The offer may come from the hub's fan-out under its lock, where close() cannot run.
    // Shutting the socket down ends the receive coroutine, which closes us on its own stack.
    if (get_socket() != nullptr) ::shutdown(st_netfd_fileno(get_socket()), SHUT_RDWR);
  }
  return queued;
}

int RTMPSession::put_cached(SharedBuffer* buf, uint64_t timestamp, int32_t composition) {
  if (overflowed_) return -1;
  const bool recomposed = buf->carries_composition() && buf->composition_time() != composition;
  if (player_chunk_) {
    // It reads whole messages since it first played (it resumes after a pause), while the cached
    // message is cut for every player at the configured size: a copy of its own, rare.
    const uint8_t type = buf->get_type_id();
    std::string body(reinterpret_cast<const char*>(buf->data()), buf->size());
    if (recomposed) flv_set_composition_time(reinterpret_cast<uint8_t*>(&body[0]), composition);
    put_rtmp(type, kRtmpMediaStream, body, timestamp,
             type == rtmp_msg::kAudio ? rtmp_csid::kAudio : rtmp_csid::kVideo);
    return 1;
  }
  // At once: the joiner is to be at the live edge, where the log takes over. Its own header
  // carries the new times; the body stays shared.
  const int queued = RTMPHandler::put_data(buf, true);
  if (queued == 0 && (timestamp != buf->msg_timestamp || recomposed))
    restamp(buf, timestamp, composition);
  return queued;
}

// ---------------------------------------------------------------------------------------------
// The stream's log

namespace {
// Bytes of the log one write takes at most. Over TLS every byte is held twice (the text and its
// records) until the peer takes it, so a slow reader there is given smaller pieces.
constexpr size_t kLogBatch = 256 * 1024;
constexpr size_t kTlsLogBatch = 32 * 1024;
}  // namespace

int RTMPSession::write_log(size_t max_bytes) {
  const LogWrite w = write_from_log(*log_, this, get_socket(), ssl_ ? &send_hook : nullptr,
                                    std::min(max_bytes, ssl_ ? kTlsLogBatch : kLogBatch));
  if (w.err != 0) {
    // A player that stopped reading is let go as an HTTP-FLV viewer is: it holds its socket and
    // one batch until then, never the stream's log.
    if (!ssl_ && w.err == ETIME) note_close("peer does not read for %d ms", kLogStallMs);
    failed(w.err);
    return ssl_ ? -std::abs(w.err) : (w.err == ETIME ? -112 : -105);
  }
  if (w.bytes == 0) return 0;
  drop_logged_ = false;
  return 1;
}

bool RTMPSession::may_send(const SharedBuffer* buf) const {
  if (log_ == nullptr || queue_paused || buf->log_after == 0) return true;
  // Log bytes it must follow and that have not been flushed yet do not hold it back for a batch.
  const uint64_t at = log_->place_pos(this);
  return buf->log_after <= at || at >= log_->flushed_pos();
}

int RTMPSession::send_data(bool force) {
  for (;;) {
    // Its own messages go between the log's messages, never inside one; paused too, since a
    // message cut in half would be lost for good when it plays on.
    if (log_ != nullptr && inside_entry()) {
      const int r = write_log(1);
      if (r < 0) return -r;
    }
    // Its own messages, up to one that must follow log bytes it has not written yet.
    const int rc = RTMPHandler::send_data(force);
    if (rc != 0) return rc;
    if (log_ == nullptr || queue_paused) return 0;
    size_t max_bytes = SIZE_MAX;
    if (!send_queue.empty())
      max_bytes = static_cast<size_t>(send_queue.front()->log_after - log_->place_pos(this));
    const int r = write_log(max_bytes);
    if (r < 0) return -r;
    if (r == 0 && send_queue.empty()) return 0;
  }
}

int RTMPSession::direct_fd() {
  if (ssl_ || queue_paused || overflowed_ || sending_ || is_closed() || get_socket() == nullptr ||
      !send_queue.empty())
    return -1;
  return st_netfd_fileno(get_socket());
}

void RTMPSession::wake() {
  if (!queue_paused) flush_send();
}

void RTMPSession::wrote(size_t) { drop_logged_ = false; }

void RTMPSession::failed(int err) {
  note_send_failed(err);
  if (overflowed_) return;
  overflowed_ = true;
  // Under the hub's lock, where close() cannot run: the receive coroutine closes us.
  if (get_socket() != nullptr) ::shutdown(st_netfd_fileno(get_socket()), SHUT_RDWR);
}

void RTMPSession::dropped() {
  if (drop_logged_) return;
  drop_logged_ = true;
  diag("%s shrink buffer(player recv slow)", get_info(false).c_str());
}

// ---------------------------------------------------------------------------------------------
// Message dispatch

void RTMPSession::handle_message(RtmpMessage* msg, unsigned, bool& /*keep*/) {
  SharedBuffer* body = msg->body;
  body->msg_timestamp = msg->timestamp;
  active.reset_coarse();
  if (handle_control(*this, *msg, control_rules::kServerSession)) return;
  const bool stream_data = msg->type_id == rtmp_msg::kAudio || msg->type_id == rtmp_msg::kVideo ||
                           msg->type_id == rtmp_msg::kData;
  if (pending_refusal_.code != nullptr && stream_data) refuse(pending_refusal_);
  switch (msg->type_id) {
    case rtmp_msg::kAudio:
    case rtmp_msg::kVideo:
      handle_media(msg);
      break;
    case rtmp_msg::kAmf3Command:
    case rtmp_msg::kAmf0Command: {
      RtmpDecoder dec;
      const char* bytes = reinterpret_cast<const char*>(body->data());
      size_t size = static_cast<size_t>(body->size());
      if (msg->type_id == rtmp_msg::kAmf3Command) {
        // An AMF3 command message starts with a format byte before the AMF0 values.
        if (size > 0) {
          ++bytes;
          --size;
        }
        dec.context = "handle_amfcmd3";
      } else {
        dec.context = "handle_amfcmd";
      }
      if (size > 0) dec.buf.assign(bytes, size);
      handle_amfcmd(msg, dec);
      break;
    }
    case rtmp_msg::kData:
      handle_amfmeta(msg);
      break;
    case rtmp_msg::kAggregate:
      diag_gated(&peer_lines, "%s aggregate(streaming FLV) package not supported",
                 get_info(false).c_str());
      break;
    default:
      diag_gated(&peer_lines, "%s unhandled message: %02x", get_info(false).c_str(), msg->type_id);
      break;
  }
}

void RTMPSession::handle_amfcmd(RtmpMessage* msg, RtmpDecoder& dec) {
  using command_fn = void (RTMPSession::*)(RtmpMessage*, double, RtmpDecoder&);
  static const struct {
    const char* name;
    command_fn fn;
  } kCommands[] = {
      {"connect", &RTMPSession::handle_connect},
      {"createStream", &RTMPSession::handle_createstream},
      {"releaseStream", &RTMPSession::handle_releasestream},
      {"FCPublish", &RTMPSession::handle_fcpublish},
      {"publish", &RTMPSession::handle_publish},
      {"FCUnpublish", &RTMPSession::handle_fcunpublish},
      {"deleteStream", &RTMPSession::handle_deletestream},
      {"play", &RTMPSession::handle_play},
      {"play2", &RTMPSession::handle_play2},
      {"pause", &RTMPSession::handle_pause},
  };
  const std::string name = AMF_Utils::amf_load_string(dec);
  const double tid = AMF_Utils::amf_load_number(dec);
  if (!connected_ && needs_connect(name))
    refuse_and_close("NetConnection.Call.Failed", name + " before connect.",
                     " " + name + " before connect");
  for (const auto& command : kCommands) {
    if (name == command.name) {
      if (pending_refusal_.code != nullptr && command.fn != &RTMPSession::handle_createstream &&
          command.fn != &RTMPSession::handle_releasestream)
        refuse(pending_refusal_);
      (this->*command.fn)(msg, tid, dec);
      return;
    }
  }
  // Anything else ("_checkbw", "getStreamLength", ...) is none of our business.
}

// ---------------------------------------------------------------------------------------------
// Replies

void RTMPSession::send_reply(double tid, const AMFValue& a, const AMFValue& b) {
  if (tid <= 0) {
    diag_gated(&peer_lines, "%s transction id not zero.", get_info(false).c_str());
    return;
  }
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "_result");
  AMF_Utils::amf_write(enc, tid);
  AMF_Utils::amf_write(enc, a);
  AMF_Utils::amf_write(enc, b);
  put_rtmp(rtmp_msg::kAmf0Command, 0, enc.buf, 0, rtmp_csid::kControl);
}

void RTMPSession::refuse_and_close(const char* code, const std::string& description,
                                   const std::string& reason) {
  note_close("refused(%s)%s", code, reason.c_str());
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "onStatus", 0.0);
  AMF_Utils::amf_object_begin(enc);
  AMF_Utils::amf_object_write(enc, "level", AMFValue("error"));
  AMF_Utils::amf_object_write(enc, "code", AMFValue(code));
  AMF_Utils::amf_object_write(enc, "description", AMFValue(description));
  AMF_Utils::amf_object_end(enc);
  // Written here rather than queued: the connection ends as soon as this returns, and the send
  // coroutine would not get to the queue first. Bounded, so a peer that does not read cannot
  // hold the receive coroutine.
  std::string bytes;
  rtmp_write_message(bytes, rtmp_csid::kStatus, rtmp_msg::kAmf0Command, 0, 0,
                     reinterpret_cast<const uint8_t*>(enc.buf.data()), enc.buf.size(),
                     out_chunk_size);
  if (sock_ != nullptr) {
    if (ssl_)
      send_all(ssl_socket_, sock_, bytes.data(), static_cast<int>(bytes.size()));
    else
      (void)st_write(sock_, bytes.data(), bytes.size(), kRefusalWriteUs);
  }
  fail(reason);
}

void RTMPSession::send_status(uint32_t stream_id, int chunk_stream_id, const char* level,
                              const char* code, const std::string& description,
                              const std::string* details) {
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "onStatus", 0.0);
  AMF_Utils::amf_object_begin(enc);
  AMF_Utils::amf_object_write(enc, "level", AMFValue(level));
  AMF_Utils::amf_object_write(enc, "code", AMFValue(code));
  AMF_Utils::amf_object_write(enc, "description", AMFValue(description));
  if (details) AMF_Utils::amf_object_write(enc, "details", AMFValue(*details));
  AMF_Utils::amf_object_end(enc);
  put_rtmp(rtmp_msg::kAmf0Command, stream_id, enc.buf, 0, chunk_stream_id);
}

// ---------------------------------------------------------------------------------------------
// Commands

void RTMPSession::handle_connect(RtmpMessage*, double tid, RtmpDecoder& dec) {
  const AMFValue object = AMF_Utils::amf_load(dec);
  conninfo_ = object.type() == AMF_OBJECT ? object.as_object() : amf_object_t();

  const AMFValue app = rtmp_get(conninfo_, "app", AMFValue(AMF_NULL));
  const std::string app_name = app.type() == AMF_STRING ? app.as_string() : std::string();
  const AMFValue encoding = rtmp_get(conninfo_, "objectEncoding", AMFValue(AMF_NULL));
  const double object_encoding = encoding.type() == AMF_NUMBER ? encoding.as_number() : 3.0;

  // Whatever reaches a log line or a registry key may not hold a control character: CR/LF
  // would forge log lines and give one stream several keys.
  if (rtmp_name_has_control(app_name))
    refuse_and_close("NetConnection.Connect.Rejected", "Invalid application.",
                     " invalid application.");
  if (app_name != RTMPConfig::mAppLive && app_name != RTMPConfig::mAppVod)
    refuse_connect(tid, " unsupported application: " + loggable_stream(app_name));
  // A VOD connection names the live application's streams.
  identity_app_ = app_name;
  vod_ = fold_vod_app(identity_app_);

  const AMFValue tcurl = rtmp_get(conninfo_, "tcUrl", AMFValue(AMF_NULL));
  if (tcurl.type() == AMF_STRING) {
    if (rtmp_name_has_control(tcurl.as_string()))
      refuse_and_close("NetConnection.Connect.Rejected", "Invalid tcUrl.", " invalid tcurl.");
    tcurl_ = tcurl.as_string();
  }
  // The query of a tcUrl may carry a key: it is never printed.
  if (!valid_rtmp_tcurl(tcurl_))
    refuse_connect(tid, " unsupported tcurl: " + loggable_stream(tcurl_));
  // Streams are named by their identity: the host the client wrote decides only the virtual
  // host, so "127.0.0.1:1935", "LOCALHOST" and the machine's address name the same streams.
  authority_ = tcurl_authority(tcurl_);
  std::string host;
  if (!normalise_host(authority_, host))
    refuse_connect(tid, " unsupported tcurl: " + loggable_stream(tcurl_));
  connected_ = true;

  send_winacksize();
  send_bandwidth();
  send_chunksize();

  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "_result");
  AMF_Utils::amf_write(enc, tid);
  AMF_Utils::amf_object_begin(enc);
  AMF_Utils::amf_object_write(enc, "fmsVer", AMFValue("FMS/3,0,1,123"));
  AMF_Utils::amf_object_write(enc, "capabilities", AMFValue(31.0));
  AMF_Utils::amf_object_end(enc);
  AMF_Utils::amf_object_begin(enc);
  AMF_Utils::amf_object_write(enc, "level", AMFValue("status"));
  AMF_Utils::amf_object_write(enc, "code", AMFValue("NetConnection.Connect.Success"));
  AMF_Utils::amf_object_write(enc, "description", AMFValue("Connection succeeded."));
  AMF_Utils::amf_object_write(enc, "objectEncoding", AMFValue(object_encoding));
  AMF_Utils::amf_object_end(enc);
  put_rtmp(rtmp_msg::kAmf0Command, 0, enc.buf, 0, rtmp_csid::kCommand);

  send_onbwdone();
}

void RTMPSession::handle_createstream(RtmpMessage*, double tid, RtmpDecoder&) {
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "_result", tid);
  AMF_Utils::amf_write(enc, static_cast<double>(next_stream_id_));
  put_rtmp(rtmp_msg::kAmf0Command, 0, enc.buf, 0, rtmp_csid::kCommand);
  ++next_stream_id_;
}

void RTMPSession::handle_releasestream(RtmpMessage*, double tid, RtmpDecoder&) {
  send_reply(tid, AMFValue(AMF_NULL), AMFValue(AMF_UNDEFINED));
}

bool RTMPSession::authorise(const char* role, const StreamIdentity& id, const std::string& full,
                            Refusal& why) {
  // Admission is per role and stream: being let in to watch one stream says nothing about
  // publishing (or watching) another.
  const std::string key = std::string(role) + "\n" + id.url("rtmp");
  if (admitted_.count(key)) return true;
  auth_fn fn = s_auth ? s_auth : &no_auth_service;
  const bool admitted = fn("rtmp", role, identity_auth_path(id, query_of(full)));
  // The request suspended us; the connection may have been closed meanwhile, and a closed
  // session must not register anywhere.
  if (closed_session_ || is_closed()) fail(" closed while waiting for authorisation.");
  if (!admitted) {
    const std::string reason = std::string(" rtmp request auth failed(") + role + ").";
    if (std::string(role) == "publisher")
      why = {rtmp_csid::kPublishStatus, "NetStream.Publish.Denied",
             "Publishing refused by the authorisation service.", reason};
    else
      why = {rtmp_csid::kStatus, "NetStream.Play.Failed",
             "Playing refused by the authorisation service.", reason};
    return false;
  }
  admitted_.insert(key);
  return true;
}

bool RTMPSession::announce_publisher(const std::string& full, Refusal& why) {
  if (rtmp_name_has_control(full)) {
    why = bad_name(true);
    return false;
  }
  std::string name = full, params;
  parse_rtmp_param(name, params);
  // The stream is known by its identity: "cam/" or "/cam" is "cam", and a name that makes none
  // (empty, "..") names no stream.
  StreamIdentity id;
  if (!identity_of(name, id)) {
    why = bad_name(true);
    return false;
  }
  name = id.name;
  const std::string url = id.url("rtmp");
  // Our own main stream announced a second time is a second publisher of it too.
  RTMPRegistryLink* registry = rtmp_registry();
  if (registry == nullptr) fail(" no stream registry.");
  if ((publisher_registered_ && lower(name) == lower(stream_)) || registry->has_publisher(url)) {
    why = taken(url);
    return false;
  }
  if (publisher_registered_ && lower(name) != lower(stream_) &&
      substreams_.size() >= kMaxSubstreams) {
    why = {rtmp_csid::kPublishStatus, "NetStream.Publish.BadName",
           "Too many streams announced on this connection.", " too many substreams."};
    return false;
  }
  if (!authorise("publisher", id, full, why)) return false;
  // The first stream announced is the main one. Whether it has been chosen is told by the
  // registration, not by the name: a name taken for "none yet" would register a second main
  // stream over the first, whose hub would then keep pointing at us after we are gone.
  if (!publisher_registered_) stream_ = name;

  if (lower(stream_) != lower(name)) {
    const uint32_t id = static_cast<uint32_t>(substreams_.size()) + 2;
    substreams_.emplace_back(id, lower(name));
    diag("%s add substream %s", get_info(false).c_str(), loggable_stream(full).c_str());
    return true;
  }
  diag("%s stream %s connected.", get_info(false).c_str(), loggable_stream(full).c_str());
  // The registry checks and attaches in one step: another connection may have registered the
  // same stream while we waited for the authorisation service.
  if (registry->add_publisher(url, this) == 0) {
    why = taken(url);
    return false;
  }
  publisher_registered_ = true;
  publisher_url_ = url;
  diag("%s build elapse %d ms.", get_info(false).c_str(), watch_.duration());
  return true;
}

void RTMPSession::handle_fcpublish(RtmpMessage*, double tid, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  const std::string full = AMF_Utils::amf_load_string(dec);
  if (kind_ == kRolePlayer) {
    // A player cannot become a publisher: its hub and registration belong to the stream it
    // plays. It is told so and keeps playing.
    send_status(0, rtmp_csid::kStatus, "error", "NetStream.Publish.Denied",
                "This connection plays a stream and cannot publish.");
    return;
  }
  kind_ = kRolePublisher;
  Refusal why;
  if (!announce_publisher(full, why)) {
    // A connection that already publishes is refused at once, as it would be for anything else.
    if (publisher_registered_) refuse(why);
    // Told now, for encoders that read the answers as they come (ffmpeg stops here). Others
    // (GStreamer) wait for createStream's answer first and would see only a closed connection:
    // the refusal is kept, createStream and releaseStream are still answered, and whatever
    // comes next ("publish" above all) gets the refusal again and ends the connection.
    // The reason goes to the log now: a client that stops here never gets to the next step.
    diag("%s%s", get_info(false).c_str(), why.reason.c_str());
    // The connection is done either way: one that leaves on the refusal was ended by it.
    note_close("refused(%s)%s", why.code, why.reason.c_str());
    tell(why);
    pending_refusal_ = why;
    return;
  }

  send_reply(tid, AMFValue(AMF_NULL), AMFValue(AMF_UNDEFINED));
  RtmpEncoder enc;
  AMF_Utils::amf_write_call(enc, "onFCPublish", tid);
  AMF_Utils::amf_object_begin(enc);
  AMF_Utils::amf_object_write(enc, "code", AMFValue("NetStream.Publish.Start"));
  AMF_Utils::amf_object_write(enc, "description", AMFValue(full));
  AMF_Utils::amf_object_end(enc);
  put_rtmp(rtmp_msg::kAmf0Command, 0, enc.buf, 0, rtmp_csid::kStatus);
}

void RTMPSession::handle_publish(RtmpMessage*, double tid, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  const std::string full = AMF_Utils::amf_load_string(dec);
  std::string name = full, params;
  parse_rtmp_param(name, params);
  diag("%s publish %s", get_info(false).c_str(), loggable_stream(full).c_str());

  uint32_t reply_id = 1;
  if (kind_ == kRolePlayer) {
    send_status(reply_id, rtmp_csid::kPublishStatus, "error", "NetStream.Publish.Denied",
                "This connection plays a stream and cannot publish.");
    return;
  }
  if (kind_ != kRoleNone) {
    // Announced by "FCPublish" already: the main stream or one of the substreams.
    const std::string folded = lower(name);
    bool found = publisher_registered_ && folded == lower(stream_);
    for (const RTMPStream& s : substreams_) {
      if (s.stream_name == folded) {
        reply_id = s.stream_id;
        found = true;
        break;
      }
    }
    if (!found) {
      // Starting a stream that nothing was registered for would report success for media
      // that goes nowhere.
      send_status(reply_id, rtmp_csid::kPublishStatus, "error", "NetStream.Publish.BadName",
                  "Stream was not announced on this connection.");
      return;
    }
  } else {
    kind_ = kRolePublisher;
    Refusal why;
    if (!announce_publisher(full, why)) refuse(why);
  }
  send_status(reply_id, rtmp_csid::kPublishStatus, "status", "NetStream.Publish.Start",
              "Stream is now published.", &full);
  send_reply(tid, AMFValue(AMF_NULL), AMFValue(AMF_NULL));
}

void RTMPSession::handle_fcunpublish(RtmpMessage*, double, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  // Without a name (or with something else in its place) it names the main stream.
  const AMFValue arg = optional_value(dec);
  std::string name = arg.type() == AMF_STRING ? arg.as_string() : std::string(), params;
  // The parameters usually carry the stream key: they are not printed.
  parse_rtmp_param(name, params);
  uint32_t reply_id = 1;
  const std::string folded = lower(name);
  for (auto it = substreams_.begin(); it != substreams_.end(); ++it) {
    if (it->stream_name == folded) {
      reply_id = it->stream_id;
      substreams_.erase(it);
      diag("%s delete substream0 %s", get_info(false).c_str(), name.c_str());
      break;
    }
  }
  send_status(reply_id, rtmp_csid::kStatus, "status", "NetStream.Unpublish.Success",
              "Stop publishing.");
}

void RTMPSession::handle_deletestream(RtmpMessage*, double, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  // The argument is a stream id. Some encoders send the stream name instead (a string), or
  // nothing: that names no substream, and closing the connection over it would turn the end of
  // a good publish into an error on the client.
  const AMFValue arg = optional_value(dec);
  double id;
  if (arg.type() == AMF_NUMBER)
    id = arg.as_number();
  else if (arg.type() == AMF_INTEGER)
    id = arg.as_integer();
  else
    return;
  for (auto it = substreams_.begin(); it != substreams_.end(); ++it) {
    if (static_cast<double>(it->stream_id) == id) {
      substreams_.erase(it);
      diag("%s delete substream1 %d", get_info(false).c_str(), static_cast<int>(id));
      break;
    }
  }
}

bool RTMPSession::may_play(const std::string& name) {
  if (kind_ == kRolePublisher) {
    send_status(1, rtmp_csid::kStatus, "error", "NetStream.Play.Failed",
                "This connection publishes a stream and cannot play.");
    return false;
  }
  if (player_registered_ && get_url(name) != player_url_) {
    // A player is registered with one hub; feeding it a second stream on the same message
    // stream would interleave two streams' media.
    send_status(1, rtmp_csid::kStatus, "error", "NetStream.Play.Failed",
                "This connection already plays another stream.");
    return false;
  }
  return true;
}

bool RTMPSession::enter_play(const std::string& full) {
  if (rtmp_name_has_control(full)) refuse(bad_name(false));
  std::string name = full, params;
  parse_rtmp_param(name, params);
  StreamIdentity id;
  if (!identity_of(name, id)) refuse(bad_name(false));
  name = id.name;
  if (!may_play(name)) return false;
  stream_ = name;
  Refusal why;
  if (!authorise("player", id, full, why)) refuse(why);
  return true;
}

void RTMPSession::handle_play(RtmpMessage*, double, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  const std::string full = AMF_Utils::amf_load_string(dec);
  if (!enter_play(full)) return;
  send_streambegin(true);
  start_playback();
  diag("%s play stream %s", get_info(false).c_str(), loggable_stream(full).c_str());
}

void RTMPSession::handle_play2(RtmpMessage*, double tid, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  const amf_object_t args = AMF_Utils::amf_load_object(dec);
  const AMFValue stream = rtmp_get(args, "streamName", AMFValue(AMF_NULL));
  if (stream.type() != AMF_STRING) {
    send_status(1, rtmp_csid::kStatus, "error", "NetStream.Play.StreamNotFound",
                "No stream name given.");
    return;
  }
  const std::string full = stream.as_string();
  diag("%s play2 stream %s", get_info(false).c_str(), loggable_stream(full).c_str());
  // "play2" is a way into the same stream as "play", so it is admitted the same way.
  if (!enter_play(full)) return;
  start_playback();
  send_reply(tid, AMFValue(AMF_NULL), AMFValue(AMF_NULL));
}

void RTMPSession::start_playback() {
  send_status(1, rtmp_csid::kStatus, "status", "NetStream.Play.Reset", "Resetting and start live");
  send_status(1, rtmp_csid::kStatus, "status", "NetStream.Play.Start", "Start live");
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "|RtmpSampleAccess");
  AMF_Utils::amf_write(enc, true);
  AMF_Utils::amf_write(enc, true);
  put_rtmp(rtmp_msg::kData, 1, enc.buf, 0, rtmp_csid::kStatus);

  // The hub sends both sequence headers again before the next frames.
  queue_paused = false;
  headers_sent = HeadersSent();
  kind_ = kRolePlayer;
  if (!player_registered_) {
    RTMPRegistryLink* registry = rtmp_registry();
    if (registry == nullptr) fail(" no stream registry.");
    player_registered_ = true;
    player_url_ = get_url();
    registry->add_player(player_url_, this);
    diag("%s build elapse %d ms", get_info(false).c_str(), watch_.duration());
  }
  // The set-up is over: a player from now on waits for acknowledgements to read and batches to
  // write, so what the handshake and the commands grew goes back (the idle buffers of the pools,
  // the depth of both coroutine stacks).
  limit_pools(kPlayerSmallBuffers, kPlayerLargeBuffers);
  trim_stacks();
}

void RTMPSession::stream_ended() {
  send_unpublish_notify();
  flush_data(true);
}

void RTMPSession::stream_began() { send_publish_notify(); }

void RTMPSession::send_unpublish_notify() {
  send_streambegin(false);
  send_status(kRtmpMediaStream, rtmp_csid::kStatus, "status", "NetStream.Play.UnpublishNotify",
              stream_ + " is now unpublished.");
}

void RTMPSession::send_publish_notify() {
  send_streambegin(true);
  send_status(kRtmpMediaStream, rtmp_csid::kStatus, "status", "NetStream.Play.PublishNotify",
              stream_ + " is now published.");
}

void RTMPSession::handle_pause(RtmpMessage*, double tid, RtmpDecoder& dec) {
  AMF_Utils::amf_load(dec);
  // A boolean; a client that sends a number means the same by non-zero. Anything else says
  // neither pause nor resume, and only gets its answer.
  const AMFValue arg = optional_value(dec);
  const bool known =
      arg.type() == AMF_BOOLEAN || arg.type() == AMF_NUMBER || arg.type() == AMF_INTEGER;
  bool pause = false;
  if (arg.type() == AMF_BOOLEAN)
    pause = arg.as_boolean();
  else if (arg.type() == AMF_NUMBER)
    pause = arg.as_number() != 0;
  else if (arg.type() == AMF_INTEGER)
    pause = arg.as_integer() != 0;
  // Only a player has playback to pause; a resume would otherwise make a publisher a player.
  if (kind_ == kRolePlayer && known) {
    if (pause) {
      diag("%s paused live", get_info(false).c_str());
      send_status(1, rtmp_csid::kStatus, "status", "NetStream.Pause.Notify", "Paused live");
      send_streambegin(false);
      queue_paused = true;
      del_shared_buffer();
      if (hub_link != nullptr) hub_link->replay_viewer(this);
    } else {
      diag("%s unpaused live", get_info(false).c_str());
      send_status(1, rtmp_csid::kStatus, "status", "NetStream.Unpause.Notify", "Unpaused live");
      send_streambegin(true);
      start_playback();
      queue_paused = false;
    }
  }
  send_reply(tid, AMFValue(AMF_NULL), AMFValue(AMF_NULL));
}
