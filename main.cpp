// Program entry: command line, banner, the wiring of the sides into the stream hub, then the
// server runs until SIGTERM or SIGINT asks it to stop, and exits 0 once everything has ended.
#include <memory>

#include "http/http_api.h"
#include "http/http_hls.h"
#include "http/http_dash.h"
#include "http/http_manager.h"
#include "hub/hub_outputs.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtsp/rtsp_manager.h"
#include "rtsp/rtsp_session.h"
#include "rtsp/rtsp_urls.h"
#include "runtime/diag.h"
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
  http.end_connections = [] { httpManager.end_connections(); };
  http.busy = [] { return httpManager.busy(); };
  rtmpManager.add_side(http);
  ServerSide rtsp;
  rtsp.name = "rtsp";
  rtsp.start = [] { return rtspManager.start(); };
  rtsp.stop = [] { return rtspManager.stop(); };
  rtmpManager.add_side(rtsp);
  HubOutputMakers outputs;
  outputs.hls = [](const std::string& url, bool vod, RTMPApplication* hub) {
    return std::unique_ptr<HubPackager>(new HTTPHls(url, vod, hub));
  };
  outputs.dash = [](const std::string& url, bool vod, RTMPApplication* hub) {
    return std::unique_ptr<HubPackager>(new HTTPDash(url, vod, hub));
  };
  outputs.rtsp = [](const std::string& url) {
    return std::unique_ptr<HubRtspOutput>(new RTSPSession(url));
  };
  set_hub_outputs(outputs);
  set_rtsp_statistics([] { return rtspManager.dump_info(); });
  RTMPSession::set_auth_function(
      [](const std::string& kind, const std::string& role, const std::string& path) {
        return httpManager.auth_url(kind, role, path);
      });
  RTMPSession::set_claim_function(
      [](const std::string& key) { return rtspManager.has_pushed(rtsp_key_of(key)); });
  RTSPSession::set_auth_function(
      [](const std::string& kind, const std::string& role, const std::string& path) {
        return httpManager.auth_url(kind, role, path);
      });
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) parse_argv(argc, i, argv);
  diag("morvalentix the most efficient live server --- Ver 1.0 ( %s )", build_banner().c_str());
  wire_sides();
  // Without the coroutine library nothing can run at all.
  if (!rtmpManager.begin()) return 1;
  rtmpManager.run();
  rtmpManager.end();
  return 0;
}
