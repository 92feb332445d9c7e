// Program entry: command line, banner, the wiring of the sides into the stream hub, then the
// server runs until SIGTERM or SIGINT asks it to stop, and exits 0 once everything has ended. A
// start that fails (settings, a listener) exits 1 before anything is served.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "http/http_api.h"
#include "http/http_manager.h"
#include "hub/rtmp_manager.h"
#include "output_kinds/output_kinds.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "net/local_address.h"
#include "rtsp/rtsp_urls.h"
#include "config/command_line.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"
#include "runtime/time_text.h"

namespace {

// The one place that knows which class serves each side: the hub and the RTMP sessions reach them
// only through the interfaces installed here.
void wire_sides() {
  ServerSide http;
  http.name = "http";
  http.start = [] { return httpManager.start(); };
  http.stop = [] { return httpManager.stop(); };
  http.stop_accepting = [] { httpManager.stop_accepting(); };
  http.end_answers = [] { httpManager.end_answers(); };
  http.unsent = [] { return httpManager.unsent_count(); };
  http.end_connections = [] { httpManager.end_connections(); };
  http.open = [] { return httpManager.open_count(); };
  http.busy = [] { return httpManager.busy(); };
  rtmpManager.add_side(http);
  ServerSide rtsp;
  rtsp.name = "rtsp";
  rtsp.start = [] { return rtspManager.start(); };
  rtsp.stop = [] { return rtspManager.stop(); };
  rtsp.stop_accepting = [] { rtspManager.stop_accepting(); };
  rtsp.end_publishers = [] { rtspManager.end_publishers(); };
  rtsp.sources = [] { return rtspManager.source_count(); };
  rtsp.unsent = [] { return rtspManager.unsent_count(); };
  rtsp.end_connections = [] { rtspManager.end_connections(); };
  rtsp.open = [] { return rtspManager.open_count(); };
  rtsp.busy = [] { return rtspManager.busy(); };
  rtmpManager.add_side(rtsp);
  register_output_kinds();
  set_rtsp_statistics([] { return rtspManager.dump_info(); });
  RTMPSession::set_auth_function(
      [](const std::string& kind, const std::string& role, const std::string& path) {
        return httpManager.auth_url(kind, role, path);
      });
  RTSPSession::set_auth_function(
      [](const std::string& kind, const std::string& role, const std::string& path) {
        return httpManager.auth_url(kind, role, path);
      });
}

// The address a client on another host would use for a listener bound to `ip`.
std::string client_host(const std::string& ip) {
  if (!ip.empty() && ip != "0.0.0.0") return ip;
  const std::string first = Brennavoltique::get_host_ip(0);
  return first.empty() ? std::string("127.0.0.1") : first;
}

std::string with_port(const std::string& ip, unsigned port) {
  return client_host(ip) + ":" + std::to_string(port);
}

// One line that says the server serves now, and where: what an operator (or a health check that
// reads the log) waits for.
void print_ready() {
  const std::string stream = "/" + RTMPConfig::mAppLive + "/<stream>";
  std::string publish = (RTMPConfig::mRtmpSSL ? "rtmps://" : "rtmp://") +
                        with_port(RTMPConfig::mRtmpIP, RTMPConfig::mRtmpPort) + stream;
  std::string play = publish;
  if (RTMPConfig::mRtspEnable) {
    const std::string rtsp = (RTMPConfig::mRtspSSL ? "rtsps://" : "rtsp://") +
                             with_port(RTMPConfig::mRtspIP, RTMPConfig::mRtspPort) + stream;
    publish += " or " + rtsp;
    play += ", " + rtsp;
  }
  if (RTMPConfig::mHttpEnable) {
    const std::string http =
        "http://" + with_port(RTMPConfig::mHttpIP, RTMPConfig::mHttpPort) + stream;
    play += ", " + http + ".flv, .m3u8, .mpd";
    if (RTMPConfig::mHttpSSL)
      play +=
          ", https://" + with_port(RTMPConfig::mHttpIP, RTMPConfig::mHttpsPort) + stream + ".flv";
  }
  const uint64_t limit = rtmpManager.fd_limit();
  const std::string fds = limit == UINT64_MAX ? std::string("none") : std::to_string(limit);
  diag("ready: publish to %s; play %s; descriptor limit %s", publish.c_str(), play.c_str(),
       fds.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLineCheck words = check_command_line(argc, argv);
  if (words.help) {
    fputs(usage_text().c_str(), stdout);
    return 0;
  }
  for (int i = 1; i < argc; ++i) parse_argv(argc, i, argv);
  diag("morvalentix the most efficient live server --- Ver 1.0 ( %s )", build_banner().c_str());
  // A word that means nothing here changes nothing: the server starts as it would without it.
  for (const std::string& warning : words.warnings) diag("%s", warning.c_str());
  wire_sides();
  // Nothing is served unless everything the settings ask for is: the reason has been printed.
  if (!rtmpManager.begin()) return 1;
  print_ready();
  rtmpManager.run();
  rtmpManager.end();
  return 0;
}
