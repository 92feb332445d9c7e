#pragma once
// The URL texts that link the RTSP side with the RTMP side and the authorisation service. Plain
// text functions: no socket, no state except the settings they read (ports and TLS switches).
#include <string>

// RTSP stream URL -> RTMP stream URL: "rtsp://" or "rtsps://" replaced by "rtmp://" ("rtmps://"
// when the RTMP side speaks TLS), the RTSP port dropped and the RTMP port written unless it is
// 1935; tcUrl is the text before the last "/", stream the text after it. `url` itself becomes the
// RTMP URL and a copy is returned. Another scheme returns "" and changes nothing.
std::string to_rtmp_url(std::string& url, std::string& tcurl, std::string& stream);

// RTMP stream URL -> the RTSP URL its RTMP-fed output publishes under: "rtsp://" ("rtsps://" when
// the RTSP listener speaks TLS), the host without
// port, ":" and the RTSP port unless it is 554, "/", application, "/", the rest. `host` gets the
// host without port. Empty (and `host` empty) when the URL does not split into host, application
// and stream.
std::string rtsp_url_from_rtmp(const std::string& rtmp_url, std::string& host);

// The RTMP registry key of the stream an RTSP registry key names, and the reverse: the same
// identity. Empty for a text that names no stream.
std::string rtmp_key_of(const std::string& rtsp_key);
std::string rtsp_key_of(const std::string& rtmp_key);

// The path the authorisation service is asked about: the request URL with its query, without the
// scheme and host ("rtsp://h:554/live/cam?token=1" gives "/live/cam?token=1").
std::string auth_path(const std::string& url_with_query);

// False when a URL taken from a request holds a control character (CR, LF, NUL and the rest): such
// a text must reach neither a log line nor a registry key.
bool printable_url(const std::string& url);
