#pragma once
// Which handler of the session answers a request: decided from the method, the decoded path, the
// query and the upgrade headers alone, so the table is tested without a connection. A HEAD takes
// the route of its GET (a live play's or signalling path's aside: MediaFile).
#include <string>

class CHttpPackage;

enum class HttpRoute {
  FlvPlay,        // GET /live...flv: HTTP-FLV (even with upgrade headers)
  WebSocketPlay,  // GET /live... with a WebSocket upgrade: WebSocket-FLV
  Signal,         // GET or POST ...wms under /live (POST: any path ending .wms): gateway signalling
  MediaFile,      // GET /live... or /vod... (no listing), and a HEAD of a live play: an HLS/DASH file
  VodListing,     // GET /vod... with the item cmd=query: the recordings listing
  Api,            // GET /api...: statistics and stream queries
  Web,            // GET / or a path ending .html, .js, .css or .ico: the web home
  NotFound,       // PUT, a POST that is no signalling request, a GET that matches nothing
  Unsupported,    // any other method (printed, then answered as NotFound)
};

HttpRoute route_request(const CHttpPackage& request);
