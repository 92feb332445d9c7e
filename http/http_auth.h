#pragma once
// The wire form of the two outbound requests of the HTTP side: the authorisation request every side
// sends before it admits a publisher or a player, and the signalling request relayed to a gateway.
// Plain text functions (tested as a table); the exchanges themselves are HTTPManager::auth_url and
// HTTPManager::get_webrtc.
//
// A target handed in is the client's path and query as it goes on the wire (percent-encoded). It is
// re-encoded here once more for safety: an escape "%XX" and the characters that may stand in a
// target are kept, every other byte is escaped. A target with a control character or a blank, or
// one that is not an absolute path, is refused (empty result): nothing a client sent may split the
// request line or add a header.
#include <string>

// The fixed "User-Agent" of both requests.
extern const char kServiceUserAgent[];

// The target of an authorisation request: the client's target without its own "type" and "role"
// query items (matched without case, after decoding the key), then "type=<kind>&role=<role>"
// after "?" or "&". The server decides the role; a client cannot claim one. Empty when refused.
std::string auth_target(const std::string& kind, const std::string& role,
                        const std::string& target);

// "PUT <auth_target> HTTP/1.0" with "Host" (this server's address), "Connection: close",
// "User-Agent", "Content-Type: text/plain;charset=UTF-8" and "Content-Length: 0", no body. Empty
// when the target or a header value is refused.
std::string build_auth_request(const std::string& kind, const std::string& role,
                               const std::string& target, const std::string& host);

// "GET <target> HTTP/1.0" with "Host", "Connection: close", "Rtmp-WebRtc" (the stream's RTMP URL),
// "User-Agent" and "Content-Type: text/plain;charset=UTF-8". Empty when the target or a header
// value is refused.
std::string build_gateway_request(const std::string& target, const std::string& host,
                                  const std::string& rtmp_url);
