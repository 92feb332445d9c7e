#pragma once
// The path an RTMP client is authorised under. The authorisation service sees the stream name the
// client sent and its query, but the server decides the role: the service gets "type" and "role"
// from us, so a client's own "type=" or "role=" items are dropped, and every byte that could bend
// the request line (spaces, CR/LF, '?', '#', '&' inside a value) goes out percent-encoded.
#include <string>

// True when the stream name (parameters included) holds a control character (below 0x20 or 0x7F):
// such a name is refused before it reaches the registry, the logs or the authorisation request.
bool rtmp_name_has_control(const std::string& full_name);

// "/vod/" for a connection to the VOD application; otherwise "/live/", the percent-encoded name
// and, when any item survives, "?" and the query items (keys and values re-encoded, "type" and
// "role" dropped, whatever their case or encoding).
std::string rtmp_auth_path(bool vod, const std::string& full_name);
