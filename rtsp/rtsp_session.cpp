// RTSP connection: requests in, replies and interleaved media out, the session's one role in the
// registry, and the time-outs the listener's watchdog applies.
#include "rtsp/rtsp_session.h"

#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "net/local_address.h"
#include "net/gather_write.h"
#include "net/net_result.h"
#include "hub/rtmp_manager.h"
#include "rtsp/rtsp_announce.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_transport.h"
#include "rtmp/rtmp_auth_path.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/auto_lock.h"
#include "runtime/batch_pace.h"
#include "runtime/diag.h"
#include "runtime/result_code.h"
#include "runtime/rtmp_config.h"
#include "runtime/stopwatch.h"
#include "runtime/vhost_settings.h"

using Brennavoltique::kInterleaveHead;
using Brennavoltique::put_interleave_head;
using Brennavoltique::RtpRun;

namespace {

constexpr int kProtocolError = 110;
const char kServer[] = "morvalentix";
const char kPublic[] =
    "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN";

RTSPSession::auth_fn s_auth = nullptr;
st_utime_t s_key_wait_us = RTSPSession::kKeyWaitUs;

std::string make_session_id() {
  const clock_t first = clock();
  const clock_t second = clock();
  return std::to_string(static_cast<long long>(second)) +
         std::to_string(static_cast<long long>(first));
}

// The text of a method for a log line: what the peer sent, unless it holds control characters.
std::string shown_method(const std::string& method) {
  return printable_url(method) ? method : std::string("?");
}

// This end's address of the connection, for the description's address lines.
std::string local_ip(st_netfd_t sock) {
  if (sock != nullptr) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(st_netfd_fileno(sock), reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
        addr.sin_family == AF_INET && addr.sin_addr.s_addr != 0) {
      const std::string text = Brennavoltique::addr_str(addr);
      return text.substr(0, text.find(':'));
    }
  }
  return Brennavoltique::get_host_ip(0);
}

}  // namespace

uint64_t rtsp_now_ms() { return static_cast<uint64_t>(Brennavoltique::monotonic_ms()); }

void RTSPSession::set_auth_function(auth_fn fn) { s_auth = fn; }

void RTSPSession::set_key_wait_us(st_utime_t us) { s_key_wait_us = us; }

RTSPSession::RTSPSession(st_netfd_t sock, CRtspServer* server)
    : CTcpHandler(sock, RTMPConfig::mRtspSSL),
      rtsp_server_(server),
      send_lock_(st_mutex_new()),
      session_id_(make_session_id()),
      liveness_(rtsp_now_ms()),
      connected_ms_(rtsp_now_ms()) {
  if (rtsp_server_) rtsp_server_->add_session(this);
  if (ssl_socket_ != nullptr)
    ssl_socket_->onRecordsHeld([this](size_t bytes) {
      tls_held_ = bytes;
      account();
    });
}

RTSPSession::~RTSPSession() {
  if (rtsp_server_) rtsp_server_->del_session(this);
  // The send coroutine has ended (close joins it): nothing reads the runs any more.
  pending_refs_.release_all([](Brennavoltique::RtpRun* run) { run->release(); });
  writing_refs_.release_all([](Brennavoltique::RtpRun* run) { run->release(); });
  free_shared_cache();
  if (feed_pool_ != nullptr) feed_pool_->retire();
  if (send_lock_) st_mutex_destroy(send_lock_);
  if (feed_lock_) st_mutex_destroy(feed_lock_);
  if (drained_) st_cond_destroy(drained_);
  if (play_answered_) st_cond_destroy(play_answered_);
}

std::string RTSPSession::get_info() {
  char buf[32];
  snprintf(buf, sizeof buf, "%p", static_cast<void*>(this));
  if (is_rtmp()) return std::string("rtsp-rtmp(obj: ") + buf + ", url: " + url_ + ")";
  return std::string("rtsp-live(obj: ") + buf + ", ip: " + host_ + ")";
}

// ---- receiving ----------------------------------------------------------------------------------

int RTSPSession::recv_data(const char* bytes, int length) {
  if (length <= 0) return 0;
  const int rc = parse_.putData(length, bytes);
  if (rc != RC_SUCCESS && rc != RC_BUSY) {
    diag("%s recv_data error(%d)", get_info().c_str(), rc);
    return kProtocolError;
  }
  // Every request this read completed is answered now, in order.
  while (RTSPPackage* request = parse_.getPacket()) {
    handle_message(request);
    delete request;
    if (hold_input() != 0) return kProtocolError;
    if (!message_done() || shutdown_) return kProtocolError;
  }
  // Only a TCP publisher's frames are media the hub will take; a player's RTCP and anything a
  // UDP publisher interleaves would otherwise pile up unread.
  if (role_ == kRolePublisher && joined_ && tcp_media_)
    wait_for_hub();
  else
    drop_frames();
  return 0;
}

void RTSPSession::wait_for_hub() {
  // A publisher that sends faster than its hub takes the frames is not read until the hub has
  // caught up: the kernel's window then slows the sender down, where otherwise every such
  // connection would hold frames up to the parser's cap.
  if (parse_.readyBytes() <= kMaxReadyBacklog) return;
  const st_utime_t until = st_utime() + kHubWaitUs;
  while (!closed_ && !shutdown_ && parse_.readyBytes() > kMaxReadyBacklog / 2 && st_utime() < until)
    st_usleep(kHubPollUs);
}

int RTSPSession::hold_input() {
  if (pending_.size() + writing_.size() <= kMaxReplyBacklog || send_thread_ == nullptr) return 0;
  if (drained_ == nullptr && (drained_ = st_cond_new()) == nullptr) return -1;
  const st_utime_t until = input_pause_.begin(st_utime());
  while (!closed_ && !shutdown_ && pending_.size() + writing_.size() > kMaxReplyBacklog / 2) {
    const st_utime_t now = st_utime();
    if (now >= until) {
      input_pause_.end(now);
      diag("%s peer sends faster than it reads, disconnect", get_info().c_str());
      shutdown_connection();
      return -1;
    }
    drain_waiter_ = true;
    st_cond_timedwait(drained_, until - now);
    drain_waiter_ = false;
  }
  input_pause_.end(st_utime());
  return (closed_ || shutdown_) ? -1 : 0;
}

void RTSPSession::drop_frames() {
  while (RTSPTcpData* frame = parse_.getData()) parse_.putCache(frame);
}

RTSPTcpData* RTSPSession::get_data() { return parse_.getData(); }

void RTSPSession::put_frame(RTSPTcpData* frame) { parse_.putCache(frame); }

void RTSPSession::media_seen() { media_ms_ = rtsp_now_ms(); }

// ---- sending ------------------------------------------------------------------------------------

int RTSPSession::push_data(const std::string& bytes) {
  return push_data(bytes.data(), bytes.size());
}

int RTSPSession::push_data(const char* bytes, size_t len) {
  if (shutdown_ || closed_ || is_rtmp()) return -1;
  {
    CAutoLock guard(send_lock_);
    if (pending_.size() + writing_.size() + len > kMaxPendingBytes) {
      guard.unLock();
      diag("%s send buffer overflow(%zu bytes), disconnect", get_info().c_str(),
           pending_.size() + writing_.size());
      shutdown_connection();
      return -1;
    }
    pending_.append(bytes, len);
    account();
  }
  flush_data(false);
  return 0;
}

int RTSPSession::flush_data(bool force) {
  if (force || !pending_.empty() || !pending_refs_.empty()) flush_send();
  return 0;
}

void RTSPSession::account() { account_.hold(held_bytes() + flat_.size() + tls_held_); }

size_t RTSPSession::held_bytes() const {
  return pending_.size() + pending_refs_.bytes() + writing_.size() + writing_refs_.bytes();
}

bool RTSPSession::queued_output() const {
  return !pending_.empty() || !pending_refs_.empty() || !writing_.empty() || !writing_refs_.empty();
}

int RTSPSession::queue_rtp(RtpRun* run, uint8_t channel) {
  if (shutdown_ || closed_ || is_rtmp() || run->packets().empty()) return -1;
  CAutoLock guard(send_lock_);
  const size_t cap = static_cast<size_t>(RTMPConfig::mFlvBlock) * 1024;
  const ViewerGate::Verdict verdict =
      gate_.offer(held_bytes(), cap, run->video(), run->key(), run->starts_frame());
  if (verdict == ViewerGate::Verdict::kFull) {
    const st_utime_t now = st_utime_last_clock();
    if (write_since_ != 0 && now - write_since_ > kStuckWriteUs) {
      // Full, and its write has not gone on for a long while: the peer has stopped reading.
      const size_t held = held_bytes();
      guard.unLock();
      diag("%s send buffer overflow(%zu bytes), disconnect", get_info().c_str(), held);
      shutdown_connection();
      return -1;
    }
    if (!drop_logged_)
      diag("%s send queue full(%zu bytes), media dropped", get_info().c_str(), held_bytes());
    drop_logged_ = true;
    return -1;
  }
  drop_logged_ = false;
  if (verdict != ViewerGate::Verdict::kTake) return -1;
  if (channel == run->channel()) {
    // The run's own prefixes carry this player's channel: the whole run is one gather entry.
    pending_refs_.add(pending_.size(), run, run->bytes(), run->size());
    run->add_ref();
  } else {
    for (const RtpRun::Packet& p : run->packets()) {
      uint8_t head[kInterleaveHead];
      put_interleave_head(head, channel, p.len);
      pending_.append(reinterpret_cast<const char*>(head), sizeof head);
      pending_refs_.add(pending_.size(), run, run->bytes() + p.at, p.len);
    }
    run->add_ref(static_cast<uint32_t>(run->packets().size()));
  }
  account();
  // The scheduler's last clock reading: every player of a frame is offered it in one turn.
  const st_utime_t now = st_utime_last_clock();
  const st_utime_t batch = static_cast<st_utime_t>(BatchPace::interval_ms()) * 1000;
  if (pending_.size() + pending_refs_.bytes() > kMediaBatchMax || now - media_woken_ >= batch) {
    media_woken_ = now;
    flush_send();
  }
  return 0;
}

void RTSPSession::flush_due(st_utime_t now) {
  if (pending_refs_.empty() || shutdown_ || closed_) return;
  if (now - media_woken_ < static_cast<st_utime_t>(BatchPace::interval_ms()) * 1000) return;
  media_woken_ = now;
  flush_send();
}

int RTSPSession::write_out() {
  if (ssl_) {
    if (!send_func_) return net_result::kNotAllowed;
    if (writing_refs_.empty()) return send_func_(sock_, writing_);
    flat_.clear();
    writing_refs_.flatten(writing_, flat_);
    account();
    const int rc = send_func_(sock_, flat_);
    flat_.clear();
    if (flat_.capacity() > kKeepWriteBuffer) std::string().swap(flat_);
    return rc;
  }
  iovs_.clear();
  writing_refs_.gather(writing_, iovs_);
  const int err = write_gathered(sock_, iovs_, kSendTimeoutUs);
  if (err == 0) return 0;
  return err == ETIME ? net_result::kTimeOut : net_result::kSendFailed;
}

int RTSPSession::send_data(bool) {
  for (;;) {
    {
      CAutoLock guard(send_lock_);
      writing_refs_.take(pending_refs_, writing_.size());
      if (writing_.empty())
        writing_.swap(pending_);
      else
        writing_ += pending_;
      pending_.clear();
    }
    if (writing_.empty() && writing_refs_.empty()) return 0;
    write_since_ = st_utime();
    const int rc = sock_ == nullptr ? net_result::kSendFailed : write_out();
    write_since_ = 0;
    writing_refs_.release_all([](RtpRun* run) { run->release(); });
    // A key frame's worth of output must not stay allocated for every player between frames:
    // large buffers are let go once written.
    if (writing_.capacity() > kKeepWriteBuffer)
      std::string().swap(writing_);
    else
      writing_.clear();
    if (rc == 0) account_.took();
    account();
    if (drain_waiter_) st_cond_signal(drained_);
    if (rc != 0) {
      // A stream with a hole in it is of no use to the peer: the connection ends.
      shutdown_connection();
      return rc;
    }
  }
}

void RTSPSession::shutdown_connection() {
  if (shutdown_) return;
  shutdown_ = true;
  if (sock_ != nullptr) ::shutdown(st_netfd_fileno(sock_), SHUT_RDWR);
  if (drain_waiter_) st_cond_signal(drained_);
  if (play_answered_) st_cond_signal(play_answered_);
}

bool RTSPSession::check_timeouts(uint64_t now_ms, uint64_t role_ms, uint64_t idle_ms) {
  if (is_rtmp() || shutdown_ || closed_) return false;
  if (!active_ && now_ms - connected_ms_ > role_ms) {
    diag("%s no publish or play within %" PRIu64 " ms, disconnect", get_info().c_str(), role_ms);
    shutdown_connection();
    return true;
  }
  if (role_ == kRolePublisher && active_ && now_ms - media_ms_ > idle_ms) {
    diag("%s no media for %" PRIu64 " ms, disconnect", get_info().c_str(), idle_ms);
    shutdown_connection();
    return true;
  }
  if (role_ != kRolePlayer || !active_ || !udp_play_) return false;
  const uint64_t session_ms = static_cast<uint64_t>(RTMPConfig::mRtspSessionTimeout) * 1000;
  switch (liveness_.check(now_ms, session_ms)) {
    case UdpPlayerLiveness::Verdict::kAlive:
      return false;
    case UdpPlayerLiveness::Verdict::kSessionLapsed:
      diag("%s session not refreshed for %" PRIu64 " ms, disconnect", get_info().c_str(),
           session_ms);
      break;
    case UdpPlayerLiveness::Verdict::kReportsStopped:
      diag("%s no receiver report for %" PRIu64 " ms, disconnect", get_info().c_str(), session_ms);
      break;
  }
  shutdown_connection();
  return true;
  return false;
}

// ---- leaving ------------------------------------------------------------------------------------

void RTSPSession::leave() {
  if (!joined_) return;
  joined_ = false;
  if (role_ == kRolePublisher)
    rtspManager.del_publish(url_, this);
  else
    rtspManager.del_player(url_, this);
  app_ = nullptr;
}

void RTSPSession::close() {
  if (!closing_) {
    closing_ = true;
    leave();
  }
  CTcpHandler::close();
}

// ---- requests -----------------------------------------------------------------------------------

void RTSPSession::reply(RTSPPackage* request, const char* code, const char* reason,
                        const char* server,
                        const std::deque<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  reply_to(request->getValue("CSeq"), code, reason, server, headers, body);
}

void RTSPSession::reply_to(const std::string& cseq, const char* code, const char* reason,
                           const char* server,
                           const std::deque<std::pair<std::string, std::string>>& headers,
                           const std::string& body) {
  RTSPResponse response(this);
  response.setVersion("RTSP/1.0");
  response.setStatusCode(code);
  response.setStatusDes(reason);
  response.setUnknown("Server", server);
  response.setUnknown("CSeq", cseq);
  for (const auto& h : headers) response.setUnknown(h.first, h.second);
  const std::string head = response.toString(false);
  {
    CAutoLock guard(send_lock_);
    if (pending_.size() + writing_.size() + head.size() + body.size() > kMaxPendingBytes) {
      guard.unLock();
      // A client that sends requests and never reads the replies.
      diag("%s send buffer overflow(%zu bytes), disconnect", get_info().c_str(),
           pending_.size() + writing_.size());
      shutdown_connection();
      return;
    }
    pending_ += head;
    pending_ += body;
    account();
  }
  flush_data(true);
}

void RTSPSession::handle_message(RTSPPackage* request) {
  if (!request->isRequest()) return;  // a status line: we never ask anything
  liveness_.request(rtsp_now_ms());
  if (request->isOptions())
    handle_options(request);
  else if (request->isAnnounce())
    handle_announce(request);
  else if (request->isDescription())
    handle_description(request);
  else if (request->isSetup())
    handle_setup(request);
  else if (request->isRecord())
    handle_record(request);
  else if (request->isPlay())
    handle_play(request);
  else if (request->isGetParaMeter())
    handle_getparameter(request);
  else if (request->isPause())
    handle_pause(request);
  else if (request->isTeardown())
    handle_teardown(request);
  else {
    diag("%s no support method(%s).", get_info().c_str(),
         shown_method(request->getMethod()).c_str());
    // Answered all the same: a client waiting for its reply would otherwise wait for ever.
    reply(request, "501", "Not Implemented", kServer, {{"Public", kPublic}});
  }
}

bool RTSPSession::stream_url(RTSPPackage* request, std::string& url) {
  url = request->getUrl(false);
  if (url.empty() || !printable_url(url)) {
    reply(request, "400", "Bad Request", kServer);
    return false;
  }
  return true;
}

bool RTSPSession::stream_key(RTSPPackage* request, std::string& key, StreamIdentity& id) {
  std::string url;
  if (!stream_url(request, url)) return false;
  // Every spelling of the stream (host case, port or none, trailing dot, repeated or trailing
  // slashes) is the one stream of its identity.
  const IdentityError e = stream_identity_of_url(url, id);
  if (e != IdentityError::None) {
    diag("%s url refused(%s).", get_info().c_str(), identity_error_text(e));
    reply(request, "400", "Bad Request", kServer);
    return false;
  }
  key = id.url("rtsp");
  return true;
}

bool RTSPSession::authorise(RTSPPackage* request, const StreamIdentity& id, const char* role) {
  const std::string path = identity_auth_path(id, query_of(request->getUrl(true)));
  if (s_auth) return s_auth("rtsp", role, path);
  // No authorisation client installed: admitted only while no service is configured.
  return RTMPConfig::mAuthUrl.empty();
}

void RTSPSession::handle_options(RTSPPackage* request) {
  reply(request, "200", "OK", kServer, {{"Public", kPublic}});
}

void RTSPSession::handle_announce(RTSPPackage* request) {
  std::string url;
  StreamIdentity id;
  if (!stream_key(request, url, id)) return;
  // One connection, one stream, one role: it leaves exactly what it joined.
  if (role_ != kRoleNone) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  if (!authorise(request, id, "publisher")) {
    reply(request, "403", "Forbidden", kServer);
    return;
  }
  if (role_ != kRoleNone || shutdown_) {  // state may have moved on during the wait
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  announce_info info;
  std::string why;
  if (!read_announce(request->getBody(), local_ip(sock_), info, why)) {
    diag("%s announce(%s) no support %s!", get_info().c_str(), url.c_str(), why.c_str());
    reply(request, "403", "Forbidden", kServer);
    return;
  }
  // A stream an RTMP encoder publishes is taken on this side too, whether or not it has an RTSP
  // output.
  if (rtmpManager.has_publisher(id.url("rtmp")) || !rtspManager.add_publish(url, this)) {
    reply(request, "403", "Forbidden", kServer);
    return;
  }
  role_ = kRolePublisher;
  url_ = url;
  joined_ = true;
  if (app_ == nullptr || app_->set_sdp(info, url) == 0) {
    // A refused description does not keep the stream: the URL is free again at once.
    leave();
    role_ = kRoleNone;
    url_.clear();
    reply(request, "403", "Forbidden", kServer);
    return;
  }
  active_ = true;
  media_ms_ = rtsp_now_ms();
  app_->attach_rtmp_side(this);
  reply(request, "200", "OK", kServer);
}

void RTSPSession::handle_description(RTSPPackage* request) {
  std::string url;
  StreamIdentity id;
  if (!stream_key(request, url, id)) return;
  if (role_ == kRolePublisher || (role_ == kRolePlayer && url != url_)) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  if (!authorise(request, id, "player")) {
    reply(request, "403", "Forbidden", kServer);
    return;
  }
  if (role_ == kRoleNone) {
    if (shutdown_ || !rtspManager.add_player(url, this)) {
      reply(request, "404", "Not Found", kServer);
      return;
    }
    role_ = kRolePlayer;
    url_ = url;
    joined_ = true;
  }
  if (app_ == nullptr) {  // the stream's hub let us go meanwhile
    reply(request, "404", "Not Found", kServer);
    return;
  }
  const std::string sdp = app_->get_sdp_text();
  reply(request, "200", "OK", kServer,
        {{"Content-Type", "application/sdp"}, {"Content-Length", std::to_string(sdp.size())}}, sdp);
}

void RTSPSession::handle_setup(RTSPPackage* request) {
  rtsp_transport t;
  parse_transport(request->getValue("Transport"), t);
  if (t.items.empty()) {
    reply(request, "400", "Not Found", "morvalentix(Transport)");
    return;
  }
  if (app_ == nullptr) {
    reply(request, "404", "Not Found", "morvalentix(Application)");
    return;
  }
  if (t.kind == rtsp_transport::kNone) {
    reply(request, "400", "Not Found", "morvalentix(UDPTCP)");
    return;
  }
  std::string url;
  if (!stream_url(request, url)) return;
  // A URL that carries a query gets the track's control after it from some clients: the track is
  // named there.
  if (!request->controlAfterQuery().empty()) url += "/" + request->controlAfterQuery();
  const std::string ip = host_.substr(0, host_.find(':'));
  std::string transport;
  const int code = role_ == kRolePublisher ? app_->setup_publisher(this, url, t, ip, transport)
                                           : app_->setup_player(this, url, t, ip, transport);
  switch (code) {
    case 200:
      if (role_ == kRolePublisher) tcp_media_ = t.kind == rtsp_transport::kTcp;
      if (role_ == kRolePlayer && t.kind == rtsp_transport::kUdp) udp_play_ = true;
      reply(request, "200", "OK", kServer, {{"Session", session_id_}, {"Transport", transport}});
      break;
    case 400:
      reply(request, "400", "Bad Request", "morvalentix(Transport)");
      break;
    case 404:
      reply(request, "404", "Not Found", kServer);
      break;
    case 453:
      reply(request, "453", "Not Enough Bandwidth", kServer);
      break;
    case 461:
      reply(request, "461", "Unsupported Transport", "morvalentix(Transport)");
      break;
    default:
      reply(request, "455", "Method Not Valid in This State", kServer);
      break;
  }
}

void RTSPSession::handle_play(RTSPPackage* request) {
  std::string rtp_info;
  if (role_ != kRolePlayer || app_ == nullptr || play_waiting_) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  // Set before the hub can see the subscribers waiting: its answer finds the PLAY to answer.
  play_waiting_ = true;
  play_cseq_ = request->getValue("CSeq");
  const int count = app_->set_rtp(this, rtp_info);
  if (count == 0) {
    play_waiting_ = false;
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  active_ = true;
  if (count > 0) {
    play_waiting_ = false;
    reply(request, "200", "OK", kServer, {{"RTP-Info", rtp_info}});
    return;
  }
  wait_play_answer();
}

void RTSPSession::wait_play_answer() {
  if (play_answered_ == nullptr) play_answered_ = st_cond_new();
  const st_utime_t until = st_utime() + s_key_wait_us;
  while (play_waiting_ && play_answered_ != nullptr && !closed_ && !shutdown_ && !end_requested()) {
    const st_utime_t now = st_utime();
    if (now >= until) break;
    st_cond_timedwait(play_answered_, until - now);
  }
  // No key frame in time (or no signal to wait on): the player starts where the stream is, as
  // a client that waited this long would rather than give up.
  if (play_waiting_ && app_ != nullptr && !shutdown_) app_->end_key_wait(this);
  if (play_waiting_) {
    // The stream's hub let us go meanwhile, or the connection is ending.
    play_waiting_ = false;
    reply_to(play_cseq_, "455", "Method Not Valid in This State", kServer);
  }
}

void RTSPSession::wake_for_end() {
  if (play_answered_) st_cond_signal(play_answered_);
}

void RTSPSession::answer_play(const std::string& rtp_info) {
  if (!play_waiting_) return;
  play_waiting_ = false;
  reply_to(play_cseq_, "200", "OK", kServer, {{"RTP-Info", rtp_info}});
  if (play_answered_) st_cond_signal(play_answered_);
}

void RTSPSession::handle_record(RTSPPackage* request) {
  if (role_ != kRolePublisher || !joined_) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  reply(request, "200", "OK", kServer);
}

void RTSPSession::handle_pause(RTSPPackage* request) { reply(request, "200", "OK", kServer); }

void RTSPSession::handle_getparameter(RTSPPackage* request) {
  reply(request, "200", "OK", kServer);
}

void RTSPSession::handle_teardown(RTSPPackage* request) {
  // A player that tears down gets no more media, whether or not it closes the connection.
  if (role_ == kRolePlayer && app_ != nullptr) app_->del_rtp(this);
  reply(request, "200", "OK", kServer);
}
