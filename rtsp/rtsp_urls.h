#pragma once
// The URL texts that link the RTSP side with the RTMP side. Plain text functions: no socket, no
// state except the settings they read (the configured virtual hosts).
#include <string>

// The RTMP registry key of the stream an RTSP registry key names, and the reverse: the same
// identity. Empty for a text that names no stream.
std::string rtmp_key_of(const std::string& rtsp_key);
std::string rtsp_key_of(const std::string& rtmp_key);

// False when a URL taken from a request holds a control character (CR, LF, NUL and the rest): such
// a text must reach neither a log line nor a registry key.
bool printable_url(const std::string& url);
