// RTSP connection: requests in, replies and interleaved media out, the session's one role in the
// registry, and the time-outs the listener's watchdog applies.
#include "rtsp/rtsp_session.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "net/local_address.h"
#include "net/net_result.h"
#include "net/socket_io.h"
#include "hub/rtmp_manager.h"
#include "hub/viewer_log.h"
#include "rtsp/rtsp_announce.h"
#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_session_id.h"
#include "rtsp/rtsp_transport.h"
#include "hub_ports/auth_path.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "runtime/result_code.h"
#include "config/rtmp_config.h"
#include "runtime/stopwatch.h"
#include "runtime/time_text.h"
#include "stream_model/vhost_settings.h"

namespace {

constexpr int kProtocolError = 110;
constexpr const char* kServer = RTSPSessionMember::kServer;
const char kPublic[] =
    "OPTIONS,ANNOUNCE,DESCRIBE,SETUP,RECORD,PLAY,PAUSE,SCALE,GET_PARAMETER,TEARDOWN";

RTSPSession::auth_fn s_auth = nullptr;
st_utime_t s_key_wait_us = RTSPSession::kKeyWaitUs;

// The ports this server listens on: no client's media socket.
std::vector<uint16_t> listening_ports() {
  std::vector<uint16_t> out{RTMPConfig::mRtspPort, RTMPConfig::mRtmpPort};
  if (RTMPConfig::mHttpEnable) {
    out.push_back(RTMPConfig::mHttpPort);
    if (RTMPConfig::mHttpSSL) out.push_back(RTMPConfig::mHttpsPort);
  }
  return out;
}

// The IPv4 address (network order) of a "host:port" peer text; 0 when it is none.
uint32_t peer_address(const std::string& host) {
  in_addr addr{};
  if (inet_pton(AF_INET, host.substr(0, host.find(':')).c_str(), &addr) != 1) return 0;
  return addr.s_addr;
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

ListenerKind rtsp_listener_kind(RTSPSessionTable& sessions) {
  ListenerKind kind;
  kind.name = "rtsp server";
  kind.make = [&sessions](st_netfd_t sock, const sockaddr_in& peer, StTcpServer&) -> StHandler* {
    const uint32_t client = peer.sin_addr.s_addr;
    if (!sessions.admits(client)) return nullptr;
    RTSPSession* s = new (std::nothrow) RTSPSession(sock, &sessions);
    if (s != nullptr) sessions.accepted(s, client);
    return s;
  };
  return kind;
}

int check_session_timeouts(RTSPSessionTable& sessions, uint64_t now_ms, uint64_t role_ms,
                           uint64_t idle_ms) {
  // Shutting a socket down only wakes its receive coroutine; nothing is deleted during the walk.
  int count = 0;
  for (RTSPSession* s : sessions.sessions())
    if (s->check_timeouts(now_ms, role_ms, idle_ms)) ++count;
  return count;
}

std::string RTSPSession::publisher_time() {
  return format_duration_ms(rtsp_now_ms() - published_ms_);
}

void RTSPSession::set_auth_function(auth_fn fn) { s_auth = fn; }

void RTSPSession::set_key_wait_us(st_utime_t us) { s_key_wait_us = us; }

RTSPSession::RTSPSession(st_netfd_t sock, RTSPSessionTable* sessions)
    : CTcpHandler(sock, RTMPConfig::mRtspSSL),
      session_table_(sessions),
      connected_ms_(rtsp_now_ms()) {
  if (session_table_) session_table_->add_session(this);
  parse_.setGuard(&guard_);
}

RTSPSession::~RTSPSession() {
  if (session_table_) session_table_->del_session(this, session_id_);
}

// ---- receiving ----------------------------------------------------------------------------------

int RTSPSession::recv_data(const char* bytes, int length) {
  if (length <= 0) return 0;
  in_rate_.add(length);
  int rc = parse_.putData(length, bytes);
  for (;;) {
    // Every request this read completed is answered now, in order: those ahead of a refused one
    // too.
    while (RTSPPackage* request = parse_.getPacket()) {
      handle_message(request);
      delete request;
      if (hold_input() != 0) return kProtocolError;
      if (!message_done() || shut_down()) return kProtocolError;
    }
    if (rc != RC_SUCCESS && rc != RC_BUSY) {
      if (parse_.refused()) {
        note_close("%s", guard_.why().c_str());
        return kProtocolError;
      }
      if (rc == RC_DATA_FORMAT && parse_.failureStatus() != 0) return refuse_input();
      diag("%s recv_data error(%d)", get_info().c_str(), rc);
      note_close("protocol error(%d)", rc);
      return kProtocolError;
    }
    // A frame behind those requests is read now: they may have opened its channel.
    if (!parse_.waitsForRequests()) break;
    rc = parse_.putData(0, nullptr);
  }
  // Only a TCP publisher's frames are media the hub will take; a player's RTCP and anything a
  // UDP publisher interleaves would otherwise pile up unread.
  if (role_ == kRolePublisher && joined_ && tcp_media_) {
    if (RTSPApplication* hub = app()) hub->take_push_frames(&member_);
    wait_for_hub();
  } else {
    drop_frames();
  }
  return 0;
}

int RTSPSession::refuse_input() {
  const int status = parse_.failureStatus();
  const char* reason = "Bad Request";
  if (status == 413) reason = "Request Entity Too Large";
  if (status == 431) reason = "Request Header Fields Too Large";
  // The close line says the refusal, as for a refused request; no line of its own.
  note_close("refused(%d %s)", status, reason);
  const std::string code = std::to_string(status);
  member_.reply(parse_.failureCSeq(), code.c_str(), reason, kServer);
  // The status line goes out before the close; the close then waits until the peer has it, as a
  // close with unread input resets the connection and the reset drops what is not acknowledged.
  const st_utime_t until = st_utime() + kRefusalLingerUs;
  if (send_thread_ != nullptr && member_.drain_signal()) {
    while (!closed_ && !shut_down() && member_.held_bytes() > 0) {
      const st_utime_t now = st_utime();
      if (now >= until) return kProtocolError;
      member_.wait_drain(until - now);
    }
  }
  if (closed_ || shut_down() || sock_ == nullptr) return kProtocolError;
  ::shutdown(st_netfd_fileno(sock_), SHUT_WR);
  while (unacknowledged_output(sock_) && st_utime() < until) st_usleep(kRefusalPollUs);
  return kProtocolError;
}

void RTSPSession::wait_for_hub() {
  // A publisher that sends faster than its hub takes the frames is not read until the hub has
  // caught up: the kernel's window then slows the sender down, where otherwise every such
  // connection would hold frames up to the parser's cap.
  if (parse_.readyBytes() <= kMaxReadyBacklog) return;
  const st_utime_t until = st_utime() + kHubWaitUs;
  while (!closed_ && !shut_down() && parse_.readyBytes() > kMaxReadyBacklog / 2 &&
         st_utime() < until)
    st_usleep(kHubPollUs);
}

int RTSPSession::hold_input() {
  if (member_.held_bytes() <= kMaxReplyBacklog || send_thread_ == nullptr) return 0;
  if (!member_.drain_signal()) return -1;
  const st_utime_t until = input_pause_.begin(st_utime());
  while (!closed_ && !shut_down() && member_.held_bytes() > kMaxReplyBacklog / 2) {
    const st_utime_t now = st_utime();
    if (now >= until) {
      input_pause_.end(now);
      note_close("peer sends faster than it reads");
      shutdown_connection();
      return -1;
    }
    member_.wait_drain(until - now);
  }
  input_pause_.end(st_utime());
  return (closed_ || shut_down()) ? -1 : 0;
}

void RTSPSession::drop_frames() {
  while (RTSPTcpData* frame = parse_.getData()) parse_.putCache(frame);
}

int RTSPSession::send_data(bool) { return member_.write_queued(); }

bool RTSPSession::check_timeouts(uint64_t now_ms, uint64_t role_ms, uint64_t idle_ms) {
  if (shut_down() || closed_) return false;
  if (!active_ && now_ms - connected_ms_ > role_ms) {
    note_close("no publish or play within %" PRIu64 " ms", role_ms);
    shutdown_connection();
    return true;
  }
  if (role_ == kRolePublisher && active_ && now_ms - member_.media_ms() > idle_ms) {
    note_close("no media for %" PRIu64 " ms", idle_ms);
    shutdown_connection();
    return true;
  }
  if (role_ != kRolePlayer || !active_ || !udp_play_) return false;
  const uint64_t session_ms = static_cast<uint64_t>(RTMPConfig::mRtspSessionTimeout) * 1000;
  switch (member_.liveness().check(now_ms, session_ms)) {
    case UdpPlayerLiveness::Verdict::kAlive:
      return false;
    case UdpPlayerLiveness::Verdict::kSessionLapsed:
      note_close("session not refreshed for %" PRIu64 " ms", session_ms);
      break;
    case UdpPlayerLiveness::Verdict::kReportsStopped:
      note_close("no receiver report for %" PRIu64 " ms", session_ms);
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
    rtspManager.del_publish(key_, this, app());
  else
    rtspManager.del_player(key_, this);
  member_.set_application(nullptr);
}

void RTSPSession::close() {
  if (!closing_) {
    closing_ = true;
    // A client refused (and not served since) that then leaves was ended by the refusal; a close
    // the refusal itself made says it once.
    peer_lines_.end(get_info());
    const std::string& refusal = member_.last_refusal();
    if (refusal.empty() || close_cause() == "refused(" + refusal + ")")
      diag("%s close: %s", get_info().c_str(), close_cause());
    else
      diag("%s close: %s, after refused(%s)", get_info().c_str(), close_cause(),
           member_.last_refusal().c_str());
    leave();
  }
  CTcpHandler::close();
}

// ---- requests -----------------------------------------------------------------------------------

void RTSPSession::reply(RTSPPackage* request, const char* code, const char* reason,
                        const char* server,
                        const std::deque<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  member_.reply(request->getValue("CSeq"), code, reason, server, headers, body);
}

void RTSPSession::handle_message(RTSPPackage* request) {
  if (!request->isRequest()) return;  // a status line: we never ask anything
  if (names_foreign_session(request)) {
    diag("%s %s names another client's session, refused", get_info().c_str(),
         request->getMethod().c_str());
    reply(request, "454", "Session Not Found", kServer);
    return;
  }
  member_.liveness().request(rtsp_now_ms());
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
    diag_gated(&peer_lines_, "%s no support method(%s).", get_info().c_str(),
               request->getMethod().c_str());
    // Answered all the same: a client waiting for its reply would otherwise wait for ever.
    reply(request, "501", "Not Implemented", kServer, {{"Public", kPublic}});
  }
}

bool RTSPSession::names_foreign_session(RTSPPackage* request) {
  if (session_table_ == nullptr) return false;
  const std::string named = named_session(request->getValue("Session"));
  return session_claim_refused(named, session_id_, peer_address(host_),
                               [this](const std::string& id, uint32_t& owner) {
                                 return session_table_->session_owner(id, owner);
                               });
}

bool RTSPSession::stream_url(RTSPPackage* request, std::string& url) {
  url = request->getUrl(false);
  if (url.empty() || !printable_url(url)) {
    reply(request, "400", "Bad Request", kServer);
    return false;
  }
  return true;
}

bool RTSPSession::stream_key(RTSPPackage* request, std::string& key, StreamIdentity& id,
                             bool& vod) {
  std::string url;
  if (!stream_url(request, url)) return false;
  // Every spelling of the stream (host case, port or none, trailing dot, repeated or trailing
  // slashes) is the one stream of its identity, and "vod" names the live one, as over RTMP.
  const IdentityError e = stream_identity_of_url(url, id);
  if (e != IdentityError::None) {
    diag("%s url refused(%s).", get_info().c_str(), identity_error_text(e));
    reply(request, "400", "Bad Request", kServer);
    return false;
  }
  vod = fold_vod_app(id.app);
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
  // The session's codecs are those of the description it had accepted: after a refused one, a
  // SETUP or RECORD could only go on with what the client meant to change (refused_after_announce).
  announce_refused_ = !announce(request);
}

bool RTSPSession::refused_after_announce(RTSPPackage* request) {
  if (!announce_refused_) return false;
  if (!refusal_said_) {
    refusal_said_ = true;
    diag("%s %s after a refused announce, refused(455).", get_info().c_str(),
         request->getMethod().c_str());
  }
  reply(request, "455", "Method Not Valid in This State", kServer);
  return true;
}

bool RTSPSession::announce(RTSPPackage* request) {
  std::string url;
  StreamIdentity id;
  bool vod = false;
  if (!stream_key(request, url, id, vod)) return false;
  // One connection, one stream, one role: it leaves exactly what it joined.
  if (role_ != kRoleNone) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return false;
  }
  if (!authorise(request, id, "publisher")) {
    reply(request, "403", "Forbidden", kServer);
    return false;
  }
  if (role_ != kRoleNone || shut_down()) {  // state may have moved on during the wait
    reply(request, "455", "Method Not Valid in This State", kServer);
    return false;
  }
  announce_info info;
  std::string why;
  if (!read_announce(request->getBody(), local_ip(sock_), info, why)) {
    diag("%s announce(%s) no support %s!", get_info().c_str(), url.c_str(), why.c_str());
    if (info.malformed) {
      // The encoder's operator reads the reason phrase (ffmpeg prints it): it names what is wrong.
      reply(request, "400", ("Bad Request: " + why).c_str(), kServer);
    } else {
      reply(request, "403", "Forbidden", kServer);
    }
    return false;
  }
  // One stream, one publisher, whatever side it pushes over: a stream an RTMP encoder publishes
  // is taken here too.
  identity_ = id;
  key_ = id.url("rtmp");
  vod_ = vod;
  rtmp_offered_ = RTMPConfig::mHasRtmp;
  if (!rtspManager.add_publish(key_, this)) {
    key_.clear();
    vod_ = false;
    reply(request, "403", "Forbidden", kServer);
    return false;
  }
  role_ = kRolePublisher;
  url_ = url;
  joined_ = true;
  if (app() == nullptr || app()->set_sdp(info, url) == 0) {
    // A refused description does not keep the stream: the URL is free again at once.
    leave();
    role_ = kRoleNone;
    url_.clear();
    key_.clear();
    vod_ = false;
    reply(request, "403", "Forbidden", kServer);
    return false;
  }
  active_ = true;
  published_ms_ = rtsp_now_ms();
  member_.media_seen();
  in_rate_.init();
  reply(request, "200", "OK", kServer);
  return true;
}

void RTSPSession::handle_description(RTSPPackage* request) {
  std::string url;
  StreamIdentity id;
  bool vod = false;
  if (!stream_key(request, url, id, vod)) return;
  if (role_ == kRolePublisher || (role_ == kRolePlayer && url != url_)) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  if (!authorise(request, id, "player")) {
    reply(request, "403", "Forbidden", kServer);
    return;
  }
  if (role_ == kRoleNone) {
    if (shut_down() || !rtspManager.add_player(id.url("rtmp"), this)) {
      reply(request, "404", "Not Found", kServer);
      return;
    }
    role_ = kRolePlayer;
    key_ = id.url("rtmp");
    url_ = url;
    joined_ = true;
  }
  if (app() == nullptr) {  // the stream's hub let us go meanwhile
    reply(request, "404", "Not Found", kServer);
    return;
  }
  const std::string sdp = app()->get_sdp_text();
  reply(request, "200", "OK", kServer,
        {{"Content-Type", "application/sdp"}, {"Content-Length", std::to_string(sdp.size())}}, sdp);
}

void RTSPSession::handle_setup(RTSPPackage* request) {
  if (refused_after_announce(request)) return;
  rtsp_transport t;
  parse_transport(request->getValue("Transport"), t);
  if (t.items.empty()) {
    reply(request, "400", "Not Found", "morvalentix(Transport)");
    return;
  }
  if (app() == nullptr) {
    reply(request, "404", "Not Found", "morvalentix(Application)");
    return;
  }
  if (t.kind == rtsp_transport::kNone) {
    reply(request, "400", "Not Found", "morvalentix(UDPTCP)");
    return;
  }
  if (t.kind == rtsp_transport::kUdp && t.client_port_ok &&
      client_ports_refused(t, listening_ports(),
                           [](uint16_t port) { return rtmpManager.port_handed_out(port); })) {
    diag("%s client_port %u-%u refused", get_info().c_str(), t.rtp_port, t.rtcp_port);
    reply(request, "461", "Unsupported Transport", "morvalentix(Transport)");
    return;
  }
  if (session_id_.empty()) {
    // Nobody may guess the handle of what this SETUP makes: without the random source there is
    // no session rather than one a clock would give away.
    if (!make_session_id(session_id_)) {
      diag("%s no random source for a session id, setup refused", get_info().c_str());
      reply(request, "500", "Internal Server Error", kServer);
      return;
    }
    if (session_table_ != nullptr) session_table_->add_session_id(this, session_id_);
  }
  std::string url;
  if (!stream_url(request, url)) return;
  // A URL that carries a query gets the track's control after it from some clients: the track is
  // named there.
  if (!request->controlAfterQuery().empty()) url += "/" + request->controlAfterQuery();
  const std::string ip = host_.substr(0, host_.find(':'));
  std::string transport;
  const int code = role_ == kRolePublisher ? app()->setup_publisher(&member_, url, t, ip, transport)
                                           : app()->setup_player(&member_, url, t, ip, transport);
  switch (code) {
    case 200:
      if (t.kind == rtsp_transport::kTcp) open_channels(t, transport);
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

void RTSPSession::open_channels(const rtsp_transport& asked, const std::string& answered) {
  // The pair the reply gave and the pair the request asked for, when it named one: a client may
  // go on with the channels it chose.
  rtsp_transport given;
  parse_transport(answered, given);
  const bool media_in = role_ == kRolePublisher;
  const rtsp_transport* pairs[] = {&given, &asked};
  for (const rtsp_transport* t : pairs) {
    if (!t->interleaved_ok) continue;
    guard_.open(t->rtp_channel, media_in);
    guard_.open(t->rtcp_channel, false);
  }
}

void RTSPSession::handle_play(RTSPPackage* request) {
  std::string rtp_info;
  if (role_ != kRolePlayer || app() == nullptr || member_.play_waiting()) {
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  member_.hold_play(request->getValue("CSeq"));
  const int count = app()->set_rtp(&member_, rtp_info);
  if (count == 0) {
    member_.cancel_play();
    reply(request, "455", "Method Not Valid in This State", kServer);
    return;
  }
  active_ = true;
  // A player only receives from here on (and answers the odd keep-alive): what the requests
  // grew of both coroutine stacks goes back.
  trim_stacks();
  if (count > 0) {
    member_.cancel_play();
    reply(request, "200", "OK", kServer, {{"RTP-Info", rtp_info}});
    return;
  }
  wait_play_answer();
}

void RTSPSession::wait_play_answer() {
  member_.wait_play(s_key_wait_us);
  // No key frame in time (or no signal to wait on): the player starts where the stream is, as
  // a client that waited this long would rather than give up.
  if (member_.play_waiting() && app() != nullptr && !shut_down()) app()->end_key_wait(&member_);
  if (member_.play_waiting()) {
    // The stream's hub let us go meanwhile, or the connection is ending.
    member_.cancel_play();
    member_.reply(member_.play_cseq(), "455", "Method Not Valid in This State", kServer);
  }
}

void RTSPSession::handle_record(RTSPPackage* request) {
  if (refused_after_announce(request)) return;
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
  if (role_ == kRolePlayer && app() != nullptr) app()->del_rtp(&member_);
  reply(request, "200", "OK", kServer);
}
