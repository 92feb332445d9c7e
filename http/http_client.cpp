// The two outbound HTTP/1.0 exchanges of the HTTP side: the authorisation request and the gateway
// signalling relay. Each call makes one request on a fresh connection and blocks only its own
// coroutine; it holds no lock while it waits on the network.
#include <st.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "http/http_auth.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_parse.h"
#include "net/local_address.h"
#include "net/st_client.h"
#include "runtime/diag.h"
#include "runtime/result_code.h"
#include "config/rtmp_config.h"

namespace {

// Bytes read at most from either service: a status line, a few headers and (from a gateway) a
// session description.
constexpr size_t kServiceReplyMax = 64 * 1024;
// One read from the service.
constexpr int kServiceReadChunk = 4096;

enum class Exchange { Ok, Connect, Send, Recv, Parse, NoMessage };

struct Reply {
  std::string raw;                        // every byte that arrived
  std::unique_ptr<CHttpPackage> message;  // the parsed reply when the result is Ok
  std::string why;                        // what went wrong, for a result other than Ok
};

// Connects to `address` (host[:port], 1935 without one), sends `request`, and reads until one whole
// reply has arrived (its length, its chunks, or the service closing the connection) within
// reply_ms. The connection is closed before the reply is looked at.
Exchange exchange(const std::string& address, const std::string& request, int reply_ms,
                  Reply& out) {
  STClient client;
  if (client.connect(address, kConnectTimeoutMs) != 0) {
    client.disconnect();
    return Exchange::Connect;
  }
  errno = 0;
  if (client.send(request.data(), static_cast<int>(request.size())) != 0) {
    out.why = errno != 0 ? std::strerror(errno) : "the connection failed";
    client.disconnect();
    return Exchange::Send;
  }
  CHttpParse parser;
  const st_utime_t deadline = st_utime() + static_cast<st_utime_t>(reply_ms) * 1000;
  int rc = RC_BUSY;
  bool closed = false;
  while (rc == RC_BUSY && out.raw.size() < kServiceReplyMax) {
    const st_utime_t now = st_utime();
    if (now >= deadline) break;
    char buf[kServiceReadChunk];
    int len = sizeof(buf);
    const int left_ms = static_cast<int>((deadline - now + 999) / 1000);
    const int r = client.recv(buf, len, left_ms);
    if (r == RC_TIME_OUT) break;
    if (r != 0) {
      // The service closed: a reply framed by the close is complete now.
      closed = true;
      rc = out.raw.empty() ? RC_BUSY : parser.finish();
      break;
    }
    out.raw.append(buf, static_cast<size_t>(len));
    rc = parser.put_data(buf, len);
  }
  client.disconnect();
  const std::string within = "within " + std::to_string(reply_ms) + " ms";
  if (out.raw.empty()) {
    out.why = closed ? "the connection ended without an answer" : "no answer " + within;
    return Exchange::Recv;
  }
  // Cut off by the time-out or the size bound, or malformed: a reply we have not seen whole is no
  // answer.
  if (rc != 0) {
    if (rc != RC_BUSY)
      out.why = "not an HTTP answer";
    else if (out.raw.size() >= kServiceReplyMax)
      out.why = "an answer over " + std::to_string(kServiceReplyMax) + " bytes";
    else
      out.why = closed ? "the connection ended inside the answer" : "no whole answer " + within;
    return Exchange::Parse;
  }
  out.message.reset(parser.get_packet());
  if (!out.message) out.why = "no message in the answer";
  return out.message ? Exchange::Ok : Exchange::NoMessage;
}

// This server's own address for the "Host" header; the service's address when we know none.
std::string local_host(const std::string& fallback) {
  const std::string host = Brennavoltique::get_host_ip(0);
  return host.empty() ? fallback : host;
}

}  // namespace

bool HTTPManager::auth_url(const std::string& kind, const std::string& role,
                           const std::string& url) {
  if (RTMPConfig::mAuthUrl.empty()) return true;
  const std::string& service = RTMPConfig::mAuthUrl;
  const std::string request = build_auth_request(kind, role, url, local_host(service));
  if (request.empty()) {
    diag("auth-service %s: refuse request with control characters(%s).", service.c_str(),
         loggable_excerpt(role).c_str());
    return false;
  }
  Reply reply;
  switch (exchange(service, request, kAuthReplyTimeoutMs, reply)) {
    case Exchange::Connect:
      diag("auth-service connect %s failed.", service.c_str());
      return false;
    case Exchange::Send:
      diag("auth-service send data to %s failed: %s.", service.c_str(), reply.why.c_str());
      return false;
    case Exchange::Recv:
      diag("auth-service recv data from %s failed: %s.", service.c_str(), reply.why.c_str());
      return false;
    case Exchange::Parse:
      diag("auth-service parse data format %s from %s failed: %s.",
           loggable_excerpt(reply.raw).c_str(), service.c_str(), reply.why.c_str());
      return false;
    case Exchange::NoMessage:
      diag("auth-service get full data from %s failed: %s.", service.c_str(), reply.why.c_str());
      return false;
    case Exchange::Ok:
      break;
  }
  return reply.message->get_statusCode() == "200";
}

bool HTTPManager::get_webrtc(const std::string& host, const std::string& url, std::string& body) {
  const std::string rtmp_url = body;
  const std::string who = loggable_excerpt(rtmp_url);
  const std::string request = build_gateway_request(url, local_host(host), rtmp_url);
  if (request.empty()) {
    diag("webrtc-service(%s) refuse request with control characters.", who.c_str());
    return false;
  }
  Reply reply;
  switch (exchange(host, request, kGatewayReplyTimeoutMs, reply)) {
    case Exchange::Connect:
      diag("webrtc-service(%s) connect %s failed.", who.c_str(), loggable_excerpt(host).c_str());
      return false;
    case Exchange::Send:
      diag("webrtc-service(%s) send data failed.", who.c_str());
      return false;
    case Exchange::Recv:
      diag("webrtc-service(%s) recv data failed.", who.c_str());
      return false;
    case Exchange::Parse:
      diag("webrtc-service(%s) parse data %s failed.", who.c_str(),
           loggable_excerpt(reply.raw).c_str());
      return false;
    case Exchange::NoMessage:
      diag("webrtc-service(%s) get null package.", who.c_str());
      return false;
    case Exchange::Ok:
      break;
  }
  body = reply.message->get_content();
  return reply.message->get_statusCode() == "200";
}
