#pragma once
// The rules of the statistics API, free of sockets: who may ask (a token or a loopback peer) and
// the texts of the stream queries. The session reads the request and the hub; these decide and
// format.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

struct rtmp_node;

// The API token of the configured credentials: the MD5 hex digest (32 lower-case digits) of the
// user name followed by the password. Empty when neither is configured: token access is then off,
// since the digest of the empty text is public knowledge.
std::string api_token_digest(const std::string& user, const std::string& pwd);

// True when token is the whole digest. The comparison takes the same time wherever the first
// difference lies, so the digest cannot be found one digit at a time. An empty digest (token access
// off) matches nothing.
bool api_token_matches(const std::string& token, const std::string& digest);

// True when the peer text ("a.b.c.d:port", or the bare address) is a numeric IPv4 address in
// 127.0.0.0/8. Names, partial addresses and texts that merely contain "127.0.0.1" do not pass.
bool is_loopback_peer(const std::string& peer);

// Whether a request may read the API: with a token, the token decides (when token access is on); a
// request without one, or any request while token access is off, passes only from a loopback peer.
bool api_access_allowed(const std::string& token, const std::string& peer, const std::string& user,
                        const std::string& pwd);

// The registry key of the stream a stream query names: the identity of the live application's
// stream under the virtual host of the Host header; empty when they name no stream.
std::string api_stream_url(const std::string& host, const std::string& stream);

// One line per item, each followed by CR LF (the stream list, the player counts).
std::string api_lines(const std::deque<std::string>& items);

// The URL line, then each statistics line indented by four spaces, each followed by CR LF.
std::string api_session_text(const std::string& url, const std::deque<rtmp_node>& nodes);

// The text with every object address ("0x" and hex digits) replaced by "#" and a 16-digit tag
// keyed by `key`: the same object keeps its tag within a run, so lines can still be told apart
// and matched, but a reader learns nothing of where the process keeps its memory.
std::string api_hide_addresses(const std::string& text, uint64_t key);

// Who the statistics' play URLs name: the Host header of the asking request when it is a valid
// host[:port], else the connection's local address ("a.b.c.d:port").
std::string api_asker_authority(const std::string& host_header, const std::string& local_address);

// Who asked for the statistics, and so where each of its play URLs must point.
struct ApiAsker {
  std::string authority;   // host[:port] the client asked by (api_asker_authority)
  bool tls = false;        // it asked over HTTPS: the HTTP-side URLs are https:// and wss://
  uint16_t rtsp_port = 0;  // our RTSP listener, and whether it speaks TLS (rtsps://)
  bool rtsp_tls = false;
};

// The statistics text with every play URL (the one after "url: " on a line) pointing where this
// asker reaches it: HTTP-side URLs in the family the client asked over (http/ws, or https/wss)
// at the authority it asked by, port and all (or none: a proxy on the default port); RTSP URLs
// at the authority's host and our RTSP port. A line's "http-"/"https-" label follows its URL.
// Registry keys ("rtmp://_default_/live/cam", no "url: ") name streams, not places, and stay.
std::string api_name_host(const std::string& text, const ApiAsker& asker);

// The RTSP block of the statistics page. The RTSP side sits above this one, so the program entry
// installs the call that gives it; until then the block is empty.
void set_rtsp_statistics(std::function<std::string()> dump);
std::string rtsp_statistics();
