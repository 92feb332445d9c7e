#pragma once
// URL text helpers shared by the HTTP side, the packagers and the RTSP codec. Pure text functions:
// no socket, no state, nothing but the settings read. Several take their text by non-const
// reference and rewrite it in place; each says so.
#include <cstddef>
#include <string>

#include "stream_model/stream_identity.h"

class HTTPUtils {
 public:
  // 0..15 -> '0'..'9', 'A'..'F'; anything else -> '\0'.
  static char dec2hexChar(short value);
  // '0'..'9', 'a'..'f', 'A'..'F' -> 0..15; anything else -> -1.
  static short hexChar2dec(char c);

  // Percent-encodes every byte but letters, digits, '/' and '.', with upper-case hex digits.
  static std::string encode_url(const std::string& text);
  // A stream name as the path of a URL that players are given (playlist and manifest entries):
  // every byte but letters, digits, '/' and the unreserved ".-_~" percent-encoded, so a name
  // with '%', blanks or UTF-8 comes back whole through decode_url, and a plain name stays as it is.
  static std::string encode_path(const std::string& text);
  // Percent-decodes "%XY" (either hex case) once; '+' stays '+', and "%00" gives a NUL byte that
  // the caller judges. A '%' that is not followed by two hex digits is copied as it stands, so
  // broken escapes never turn into bytes nobody wrote. The one decoder of every side: HTTP and RTSP
  // targets and queries, and the query items an authorisation request passes on.
  static std::string decode_url(const std::string& text);

  // The play URL of an HLS/DASH output from its key below the media root ("host[-port]/stream"):
  // "http[s]://host:<http port>/live/stream". The key's host is the publish host with ':' written
  // as '-', so only a trailing "-digits" is taken for its port; hyphens inside a host name stay.
  // A key without '/' only gets the scheme. The key is rewritten to the result.
  static std::string http_url(bool tls, std::string& key);
  // The same for a key the caller wants to keep.
  static std::string http_url(bool tls, const std::string& key);

  // The HTTP-FLV / WebSocket-FLV play URL of a stream URL "rtmp[s]://host[:port]/app/stream":
  // scheme http, https, ws or wss, the host with the HTTP (or HTTPS) port in place of any RTMP
  // port, then the path. Empty for another scheme. A URL without a path gets no port.
  static std::string flv_url(bool tls, const std::string& url, bool websocket);

  // The identity of the stream an HTTP request names: its Host header and its path, less
  // `suffix` when the path ends with it (".flv", ".m3u8", ...). The VOD application names the live
  // application's streams.
  static IdentityError stream_of(const std::string& host, const std::string& path,
                                 const std::string& suffix, StreamIdentity& id);
  // The key of a stream's files: the virtual host of the Host header, then path; empty when the
  // host is refused.
  static std::string file_url(const std::string& host, const std::string& path);
  // The key recordings made before virtual hosts were stored under: host (cut before its first
  // ':'), ":<rtmp port>" unless that is 1935, then path.
  static std::string legacy_file_url(std::string host, const std::string& path);
  // The RTMP registry key of the stream an HTTP request names (stream_of); empty when it names
  // none.
  static std::string rtmp_url(const std::string& host, const std::string& path,
                              const std::string& suffix);
  // Removes the application element ("/live/..." or "/vod/...") from a file key: path loses its
  // second '/'-piece, app gets it appended, vod tells whether it was the VOD application. 1 when
  // rewritten; 0 (nothing changed) for fewer than three pieces or another application.
  static int handle_url(std::string& path, bool& vod, std::string& app);
};
