#pragma once
// The path a client is authorised under, on every side. The authorisation service sees the
// stream's identity and the client's query, but the server decides the role and the virtual host:
// the service gets "type", "role" and "vhost" from us, so a client's own items of those names are
// dropped, and every byte that could bend the request line (spaces, CR/LF, '?', '#', '&' inside a
// value) goes out percent-encoded.
#include <string>

#include "stream_model/stream_identity.h"

// True when the stream name (parameters included) holds a control character (below 0x20 or 0x7F):
// such a name is refused before it reaches the registry, the logs or the authorisation request.
bool rtmp_name_has_control(const std::string& full_name);

// The path every side asks the service about: "/", the application, "/", the stream name (each
// percent-encoded, so "/" inside a name is "%2F") of the stream's identity, whatever spelling the
// client used; then, when any item survives, "?" and the client's query items (keys and values
// re-encoded; "type", "role" and "vhost" dropped, whatever their case or encoding); and, for a
// stream under a configured virtual host, the item "vhost=<name>" last. `query` is the text after
// the client's "?" (without it).
std::string identity_auth_path(const StreamIdentity& id, const std::string& query);
// The text after the first "?" of a name or target; empty without one.
std::string query_of(const std::string& text);
