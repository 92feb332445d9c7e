#pragma once
// The one identity of a live stream, whatever address a client used for it: its virtual host, its
// application and its name. Every side (RTMP, HTTP-FLV, WebSocket-FLV, HLS, DASH, RTSP, the
// statistics, the authorisation requests, relays and the media directories) derives its key from
// make_stream_identity, so "rtmp://127.0.0.1:1935/live/cam", "rtsp://LOCALHOST./live//cam/" and
// "http://192.0.2.7:8080/live/cam.flv" all name one stream and a second publisher of it is refused
// wherever it comes from.
//
// The host part: lower case, without user part, port or trailing dots; a port never takes part. A
// host named in the settings' `vhosts` is its own virtual host; every other name or address is the
// one default virtual host. The path part: the first element is the application, the rest (which
// may hold further "/") the name; repeated and trailing slashes fall away, a query ("?...") is cut
// off (it may carry a key: it is never part of the identity, so never printed with it). Pure text
// functions: no socket, no state.
#include <cstddef>
#include <string>
#include <vector>

// The virtual host of every host name or address not named in the settings. '_' never stands in a
// host name a client can resolve, so no configured name can take its place.
extern const char kDefaultVhost[];

struct StreamIdentity {
  std::string vhost;
  std::string app;
  std::string name;

  // "<scheme>://<vhost>/<app>/<name>": the registry key of the stream on a side. The RTMP registry
  // uses "rtmp" and the RTSP registry "rtsp", whatever scheme (TLS or not) the client used.
  std::string url(const char* scheme) const;
  // "/<app>/<name>": the stream's path, as the authorisation service is asked about it.
  std::string path() const { return "/" + app + "/" + name; }
  bool operator==(const StreamIdentity& o) const {
    return vhost == o.vhost && app == o.app && name == o.name;
  }
};

// A host as a client wrote it ("user@Host.Example.:1935", "[::1]:554", "LOCALHOST") normalised:
// user part, port and trailing dots gone, letters in lower case ("host.example", "[::1]",
// "localhost"). False (and `host` empty) for an empty host, a port that is not 1 to 5 digits below
// 65536, or a character no host name or address literal has.
bool normalise_host(const std::string& authority, std::string& host);

// A stream's name becomes the directory of its HLS and DASH files, one directory per element
// between "/": a name the file system cannot hold is refused where it is published, so the encoder
// is told, instead of a stream whose outputs are never written. An element is at most a file name's
// length (255 bytes on every Linux file system); the whole name at most 1024 bytes, so its
// directory and the longest file in it stay within a path's 4096 bytes under a media root of up to
// 2900 bytes (longer roots are refused when the directory is made).
constexpr size_t kMaxNameElementBytes = 255;
constexpr size_t kMaxNameBytes = 1024;

// What make_stream_identity refuses, for the caller's log line (never the refused text itself).
enum class IdentityError { None, BadHost, NoApp, NoName, BadPath, NameTooLong };
const char* identity_error_text(IdentityError e);

// The identity of what a client named: `authority` is host[:port] (a tcUrl's, a Host header's, an
// RTSP URL's), `path` the application and name joined by "/" (leading, repeated and trailing
// slashes allowed, a query cut off). `vhosts` are the configured virtual host names, in any
// spelling. Refused: a bad host, no application or no name, a "." or ".." element, a control
// character or a backslash (BadPath), an element or a name longer than the limits above
// (NameTooLong). Any other byte (UTF-8, '%', blanks) is a name's own and kept as it stands.
IdentityError make_stream_identity(const std::string& authority, const std::string& path,
                                   const std::vector<std::string>& vhosts, StreamIdentity& out);

// The rule for one path element, shared with the media directories so that every name that makes
// an identity also makes a directory: None, BadPath (empty, "." or "..", a control character or a
// backslash) or NameTooLong.
IdentityError check_path_element(const std::string& piece);

// The same from a whole URL, "scheme://authority/app/name[?query]" (rtmp, rtmps, rtsp, rtsps,
// http, https, ws, wss). A URL without scheme or authority is refused (BadHost).
IdentityError stream_identity_from_url(const std::string& url,
                                       const std::vector<std::string>& vhosts, StreamIdentity& out);

// The virtual host a normalised host belongs to: itself when one of `vhosts` normalises to it,
// else kDefaultVhost.
std::string virtual_host_of(const std::string& host, const std::vector<std::string>& vhosts);
