// Which handler answers a request: the routing table over method, path, query and upgrade headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_package.h"
#include "http/http_route.h"

namespace {

// Closes the head with the blank line, expects it to parse, and returns a fresh package by value.
CHttpPackage request(const std::string& head) {
  CHttpPackage p;
  EXPECT_TRUE(p.parse_hdr(head + "\r\n\r\n")) << head;
  return p;
}

// An ".flv" path plays as FLV even with an upgrade, and only the upgrade makes "/live/cam" a
// WebSocket play. A ".wms" path signals under any application, by GET or POST, while POST
// elsewhere is NotFound. "/api" routes only with its slash, and a vod query routes with cmd=query,
// also written CMD=Query. PUT reaches NotFound, while DELETE, OPTIONS and a lowercase method are
// Unsupported.
TEST(Routing, TableOverMethodPathQueryAndUpgrade) {
  // The Connection value lists Upgrade after another token, so Upgrade must be found inside the
  // list rather than as the whole value.
  const std::string upgrade = "\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade";
  struct Case {
    std::string head;
    HttpRoute route;
  };
  const std::vector<Case> cases = {
      {"GET /live/cam.flv HTTP/1.1", HttpRoute::FlvPlay},
      {"GET /live/cam.flv HTTP/1.1" + upgrade, HttpRoute::FlvPlay},
      {"GET /live/cam HTTP/1.1" + upgrade, HttpRoute::WebSocketPlay},
      {"GET /live/cam.wms?x=1 HTTP/1.1", HttpRoute::Signal},
      {"POST /live/cam.wms HTTP/1.1", HttpRoute::Signal},
      {"POST /other/cam.wms HTTP/1.1", HttpRoute::Signal},
      {"POST /live/cam.m3u8 HTTP/1.1", HttpRoute::NotFound},
      {"GET /live/cam.m3u8 HTTP/1.1", HttpRoute::MediaFile},
      {"GET /live/cam/12.ts HTTP/1.0", HttpRoute::MediaFile},
      {"GET /live/x.html HTTP/1.1", HttpRoute::MediaFile},  // the live branch alone
      {"GET /vod/cam.m3u8 HTTP/1.1", HttpRoute::MediaFile},
      {"GET /vod/cam/2024-05-01/13-20-05/1.ts HTTP/1.1", HttpRoute::MediaFile},
      {"GET /vod/h/cam?cmd=query HTTP/1.1", HttpRoute::VodListing},
      {"GET /vod/h/cam?CMD=Query&day=2024-05-01 HTTP/1.1", HttpRoute::VodListing},
      {"GET /api/statistics HTTP/1.1", HttpRoute::Api},
      {"GET /api/application?stream=x HTTP/1.1", HttpRoute::Api},
      {"GET /apix HTTP/1.1", HttpRoute::NotFound},
      {"GET /apistatistics HTTP/1.1", HttpRoute::NotFound},
      {"GET /api.html HTTP/1.1", HttpRoute::Web},
      {"GET / HTTP/1.1", HttpRoute::Web},
      {"GET /app.js HTTP/1.1", HttpRoute::Web},
      {"GET /favicon.ico HTTP/1.1", HttpRoute::Web},
      {"GET /nothing HTTP/1.1", HttpRoute::NotFound},
      {"PUT /live/cam.m3u8 HTTP/1.1", HttpRoute::NotFound},
      {"DELETE /live/cam.m3u8 HTTP/1.1", HttpRoute::Unsupported},
      {"OPTIONS * HTTP/1.1", HttpRoute::Unsupported},
      {"get /live/cam.m3u8 HTTP/1.1", HttpRoute::Unsupported},
  };
  // Routes are compared as int so that a failure prints the route number.
  for (const Case& c : cases)
    EXPECT_EQ(int(c.route), int(route_request(request(c.head)))) << c.head;
}

TEST(Routing, HeadTakesTheRouteOfItsGet) {
  // Every GET a client may ask the head of; a live play and a signalling request have no head
  // apart from their body and go the file way (which finds no such file).
  struct Case {
    std::string target;
    std::string headers;
  };
  const std::vector<Case> cases = {
      {"/live/cam.m3u8", ""},  {"/live/cam.mpd", ""},     {"/live/cam/12.ts", ""},
      {"/vod/cam.m3u8", ""},   {"/vod/h/cam?cmd=query", ""}, {"/api/statistics", ""},
      {"/api/application?stream=x", ""}, {"/", ""},        {"/index.html", ""},
      {"/app.js", ""},         {"/favicon.ico", ""},       {"/nothing", ""},
      {"/apix", ""},           {"/live/cam.flv", ""},      {"/live/cam.wms", ""},
      {"/live/cam", "\r\nUpgrade: websocket\r\nConnection: Upgrade"},
  };
  // Each target is routed twice with the same headers, and only the method differs between the
  // two.
  for (const Case& c : cases) {
    const HttpRoute get = route_request(request("GET " + c.target + " HTTP/1.1" + c.headers));
    const HttpRoute head = route_request(request("HEAD " + c.target + " HTTP/1.1" + c.headers));
    const bool live = get == HttpRoute::FlvPlay || get == HttpRoute::WebSocketPlay ||
                      get == HttpRoute::Signal;
    EXPECT_EQ(int(live ? HttpRoute::MediaFile : get), int(head)) << c.target;
  }
}

}  // namespace
