#include "http/http_route.h"

#include "http/http_package.h"
#include "runtime/str_utils.h"

namespace {

HttpRoute route_live(const CHttpPackage& request, const std::string& path) {
  if (ends_with(path, ".flv")) return HttpRoute::FlvPlay;
  if (request.is_websocket()) return HttpRoute::WebSocketPlay;
  if (ends_with(path, ".wms")) return HttpRoute::Signal;
  return HttpRoute::MediaFile;
}

HttpRoute route_get(const CHttpPackage& request) {
  const std::string path = request.get_url(false);
  if (starts_with(path, "/live")) return route_live(request, path);
  if (starts_with(path, "/vod")) {
    // Without the listing item a /vod path names a file of the VOD application (its playlist or
    // a segment), which GET must reach as well as HEAD does.
    return request.has_param("cmd=query") ? HttpRoute::VodListing : HttpRoute::MediaFile;
  }
  // The API is its own directory: "/apix" or "/api.html" are not API paths.
  if (path == "/api" || starts_with(path, "/api/")) return HttpRoute::Api;
  if (path == "/" || ends_with(path, ".html") || ends_with(path, ".js") ||
      ends_with(path, ".css") || ends_with(path, ".ico"))
    return HttpRoute::Web;
  // Answered, not left hanging: a client would otherwise wait for its idle time-out, and every
  // request pipelined behind this one would wait with it.
  return HttpRoute::NotFound;
}

}  // namespace

HttpRoute route_request(const CHttpPackage& request) {
  if (request.is_get()) return route_get(request);
  if (request.is_head()) {
    // A HEAD is answered as its GET would be, without the body: web files, playlists, manifests,
    // segments, listings and the API alike. A live play or a signalling exchange has no head of
    // its own apart from an endless or remote body, so those paths are looked for as files.
    const HttpRoute route = route_get(request);
    if (route == HttpRoute::FlvPlay || route == HttpRoute::WebSocketPlay ||
        route == HttpRoute::Signal)
      return HttpRoute::MediaFile;
    return route;
  }
  if (request.is_post())
    return ends_with(request.get_url(false), ".wms") ? HttpRoute::Signal : HttpRoute::NotFound;
  if (request.is_put()) return HttpRoute::NotFound;
  return HttpRoute::Unsupported;
}
