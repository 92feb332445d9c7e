// HTTPSession: routing of each request, the small answers, and the gateway signalling relay.
#include "http/http_session.h"
#include "hub_ports/auth_path.h"
#include "stream_model/vhost_settings.h"

#include <cstdio>
#include <memory>

#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_route.h"
#include "stream_model/http_utils.h"
#include "http/websocket_frame.h"
#include "hub/rtmp_manager.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/result_code.h"

HTTPSession::HTTPSession(st_netfd_t sock, void* server, bool ssl)
    : HTTPHandler(sock, server, ssl) {}

HTTPSession::~HTTPSession() {
  if (queued_) httpManager.del_m3u8(this);
  // A hub must never keep a session that is gone, whichever way the connection ended.
  leave_stream();
  delete websocket_;
  websocket_ = nullptr;
  close_file();
}

void HTTPSession::close() {
  // The send coroutine first: once it is joined nothing streams from the file any more.
  HTTPHandler::close();
  // The worker may be answering us right now; this waits until it is done, and no queue keeps us.
  if (queued_) httpManager.del_m3u8(this);
  queued_ = false;
  leave_stream();
  // A player that was refused says so as one that played would have.
  if (!refused_info_.empty()) diag("%s had been closed: %s.", refused_info_.c_str(), close_cause());
  refused_info_.clear();
  close_file();
}

std::string HTTPSession::get_info() { return info_as(type_); }

std::string HTTPSession::info_as(HttpType type) const {
  const char* scheme = is_ssl() ? "https" : "http";
  const char* form = "-hls";
  if (type == HTTP_FLV_PLAYER) {
    form = "-flv";
  } else if (type == HTTP_WEBSOCKET_PLAYER) {
    scheme = is_ssl() ? "websocks" : "websock";
    form = "-flv";
  }
  char addr[32];
  snprintf(addr, sizeof(addr), "%p", (void*)this);
  return std::string(scheme) + form + "(obj: " + addr + ", ip: " + host_ + ")";
}

// ---- routing ------------------------------------------------------------------------------------

int HTTPSession::handle_message() {
  std::unique_ptr<CHttpPackage> request(parser_.get_packet());
  if (!request) {
    diag("http session(%p:%s) handle_message empty(%s)", (void*)this, host_.c_str(),
         loggable_excerpt(parser_.get_buffer()).c_str());
    return 0;
  }
  std::string path = request->get_url(false);
  std::string host = request->get_value("host");
  origin_ = request->get_value("Origin");
  version_ = request->get_version();
  head_only_ = request->is_head();
  persistent_ = request->keep_alive();
  answer_error_ = 0;
  if (!persistent_) close_after_reply();
  // A request that names no stream (an empty key) names nothing here.
  auto play_keyed = [&](std::string key, int (HTTPSession::*play)(std::string&, CHttpPackage&)) {
    if (key.empty())
      send_failed("404", "Not Found");
    else
      (this->*play)(key, *request);
  };

  switch (route_request(*request)) {
    // A stream is found by its identity, whatever name or address of this machine the Host
    // header gives; a request that names no stream names nothing here.
    case HttpRoute::FlvPlay:
      play_keyed(HTTPUtils::rtmp_url(host, path, ".flv"), &HTTPSession::income_flv);
      break;
    case HttpRoute::WebSocketPlay:
      play_keyed(HTTPUtils::rtmp_url(host, path, ".flv"), &HTTPSession::income_websocket);
      break;
    case HttpRoute::Signal:
      play_keyed(HTTPUtils::rtmp_url(host, path, ".wms"), &HTTPSession::income_wms);
      break;
    case HttpRoute::MediaFile: {
      // The virtual host becomes the first directory of the key.
      std::string key = HTTPUtils::file_url(host, path);
      if (key.empty()) {
        send_failed("404", "Not Found");
        break;
      }
      // Recordings made while directories were named after the Host header and the RTMP port
      // stay where they are, and are found there when the virtual host's directory lacks them.
      legacy_key_ = is_valid_host(host) ? HTTPUtils::legacy_file_url(host, path) : std::string();
      income_hls(key, *request);
      break;
    }
    case HttpRoute::VodListing:
      handle_vod(path, host, *request);
      break;
    case HttpRoute::Api:
      handle_api(path, host, *request);
      break;
    case HttpRoute::Web:
      handle_web(path, host, *request);
      break;
    case HttpRoute::Unsupported:
      diag("http request method(%s) no support.", loggable_excerpt(request->get_method()).c_str());
      send_failed("404", "Not Found");
      break;
    case HttpRoute::NotFound:
      send_failed("404", "Not Found");
      break;
  }
  return answer_error_;
}

// ---- small answers ------------------------------------------------------------------------------

void HTTPSession::refuse_request(int status) {
  const char* reason = "Bad Request";
  if (status == 413) reason = "Payload Too Large";
  if (status == 414) reason = "URI Too Long";
  if (status == 431) reason = "Request Header Fields Too Large";
  // Nothing of the refused request is echoed: its version and origin are not known to be sound.
  version_ = "HTTP/1.1";
  origin_.clear();
  head_only_ = false;
  close_after_reply();
  send_failed(std::to_string(status), reason);
}

void HTTPSession::queue_answer(CHttpPackage& response, int built, const std::string& body) {
  if (built != 0) {
    // Only a text from the request (an Origin, say) can break a head; such a client gets nothing.
    answer_error_ = RC_DATA_FORMAT;
    abort_connection();
    return;
  }
  if (response.get_value("Connection") == "close") {
    close_after_reply();
  } else if (persistent_ && response.get_version() == "HTTP/1.0") {
    // An HTTP/1.0 status line means "closed after this answer" unless it says otherwise.
    response.set_unknown("Connection", "keep-alive");
  }
  CAutoLock lock(send_lock_);
  pending_ += response.get_header();
  if (!head_only_) pending_ += body;
  flush_data(true);
}

void HTTPSession::send_ok(const std::string& body) {
  CHttpResponse response(version_);
  const int built = response.init_ok("text/plain", std::to_string(body.size()), origin_);
  queue_answer(response, built, body);
}

void HTTPSession::send_failed(const std::string& status, const std::string& reason) {
  CHttpResponse response(version_);
  const int built = response.init_failed(status, reason, origin_);
  queue_answer(response, built, std::string());
}

// ---- the gateway signalling relay ---------------------------------------------------------------

bool HTTPSession::admit_player(const std::string& key, CHttpPackage& request) {
  // Asked about the stream's identity, as every side asks, whatever spelling the client used. A
  // request that names no stream (a "." or ".." element, an empty name) is refused without asking:
  // asked about as it stands, it could be admitted under a spelling the service does not know.
  StreamIdentity id;
  if (stream_identity_of_url(key, id) != IdentityError::None) return false;
  return httpManager.auth_url("http", "player",
                              identity_auth_path(id, query_of(request.get_target())));
}

int HTTPSession::income_wms(std::string& key, CHttpPackage& request) {
  const std::string target = request.get_target();
  if (!admit_player(key, request)) {
    send_failed("401", "Access Forbidden");
    return -1;
  }
  RTMP_webrtc link;
  if (!rtmpManager.get_webrtc(key, link)) {
    send_failed("404", "Not found stream");
    return 0;
  }
  // No lock is held across the exchange: the sender and the packaging worker carry on meanwhile.
  std::string reply = key;
  const bool ok = httpManager.get_webrtc(link.http, target, reply);
  if (is_closed() || is_broken()) return 0;
  if (!ok) {
    send_failed("404", "Not found sdp");
    return 0;
  }
  CHttpResponse response(version_);
  const int built = response.init_ok("text/plain", std::to_string(reply.size()), origin_);
  queue_answer(response, built, reply);
  return 0;
}
