// HTTPSession: the recordings listing, the statistics API and the web files.
#include <arpa/inet.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include "http/http_api.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_path.h"
#include "http/http_session.h"
#include "stream_model/http_utils.h"
#include "storage/recordings_listing.h"
#include "http/web_files.h"
#include "hub/rtmp_manager.h"
#include "config/rtmp_config.h"

namespace {

// "address:port" of our end of the connection ("[address]:port" over IPv6); empty when unknown.
std::string local_authority(st_netfd_t sock) {
  if (sock == nullptr) return std::string();
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (getsockname(st_netfd_fileno(sock), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::string();
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::string();
}

}  // namespace

// ---- the recordings listing ---------------------------------------------------------------------

int HTTPSession::handle_vod(std::string& path, std::string&, CHttpPackage& request) {
  if (!request.has_param("cmd=query")) return 0;
  mpd_pending_ = false;
  m3u8_pending_ = false;
  listing_day_ = request.get_param("day");
  bool vod = false;
  std::string app = "/";
  HTTPUtils::handle_url(path, vod, app);
  // The path names a stream directory below the media root and the day one of its dated
  // subdirectories: neither may lead anywhere else.
  const std::string dir = safe_join(RTMPConfig::mHlsRootPath, path);
  if (dir.empty() || (!listing_day_.empty() && !is_day_text(listing_day_))) {
    send_failed("404", "Not Found");
    return 0;
  }
  file_path_ = dir;
  // The worker reads the directories it writes; the answer follows from there.
  queued_ = true;
  reply_begin();
  httpManager.add_m3u8(this);
  return 0;
}

void HTTPSession::send_listing() { send_ok(recordings_listing(file_path_, listing_day_)); }

// ---- the statistics API -------------------------------------------------------------------------

int HTTPSession::handle_api(std::string& path, std::string&, CHttpPackage& request) {
  if (path == "/api/statistics") {
    send_statistics(request);
  } else if (path == "/api/application") {
    send_application(request);
  } else {
    // Answered rather than left hanging, like every other GET that names nothing.
    send_failed("404", "Not Found");
  }
  return 0;
}

std::string HTTPSession::asker_authority(CHttpPackage& request) {
  return api_asker_authority(request.get_value("host"), local_authority(sock_));
}

bool HTTPSession::api_allowed(CHttpPackage& request) {
  if (api_access_allowed(request.get_param("token"), host_, RTMPConfig::mHttpUser,
                         RTMPConfig::mHttpPwd))
    return true;
  send_failed("404", "Not Found");
  return false;
}

void HTTPSession::send_statistics(CHttpPackage& request) {
  if (!api_allowed(request)) return;
  send_api(rtmpManager.dump_info() + httpManager.dump_info() + rtsp_statistics(), request);
}

void HTTPSession::send_application(CHttpPackage& request) {
  if (!api_allowed(request)) return;
  const std::string stream = request.get_param("stream");
  if (stream.empty()) {
    send_api(api_lines(rtmpManager.get_all_application()), request);
    return;
  }
  // A Host that names no host of ours queries the stream under our own address, as every player
  // that reached us by it would find it.
  const std::string url = api_stream_url(asker_authority(request), stream);
  if (request.get_param("cmd") == "count")
    send_api(api_lines(rtmpManager.get_player_count(url)), request);
  else
    send_api(api_session_text(url, rtmpManager.get_all_session(url)), request);
}

void HTTPSession::send_api(const std::string& text, CHttpPackage& request) {
  // Drawn once per run: tags stay the same from one answer to the next.
  static const uint64_t key = [] {
    uint64_t k = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&k), sizeof k) != 1)
      k = static_cast<uint64_t>(st_utime()) * 0x9e3779b97f4a7c15ULL;
    return k;
  }();
  // Play URLs name the host this client reached us by, not the virtual host's key.
  ApiAsker asker;
  asker.authority = asker_authority(request);
  asker.tls = is_ssl();
  asker.rtsp_port = RTMPConfig::mRtspPort;
  asker.rtsp_tls = RTMPConfig::mRtspSSL;
  const std::string named = api_name_host(text, asker);
  send_ok(api_hide_addresses(named, key));
}

// ---- the web files ------------------------------------------------------------------------------

int HTTPSession::handle_web(std::string& path, std::string&, CHttpPackage&) {
  begin_file_reply();
  const std::string file = http_file_path(path);
  uint64_t size = 0;
  FILE* f = file.empty() ? nullptr : open_regular(file, &size);
  if (f == nullptr || size == 0) {
    if (f != nullptr) fclose(f);
    send_failed("404", "Not found");
    return 0;
  }
  // Streamed like a media file, in pieces: a big file in the home is never held in memory.
  file_ = f;
  file_path_ = file;
  remaining_ = size;
  return serve_file(web_content_type(path));
}
