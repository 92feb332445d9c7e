#pragma once
// The rules of relaying a stream that need no socket: which server a publisher's stream came from
// (so that a relay target pointing back there is skipped), and what "connect" object a relay sends
// for a target and its rewrite rule. The relay client and the hub's relay passes call these; the
// unit tests drive them directly.
#include <cstdint>
#include <string>

#include "media/amf0.h"

// The property a relay of ours puts into its "connect" object: the RTMP port of the server that
// relays, as decimal text. A server that receives the publish learns from it where the stream
// came from.
constexpr const char* kRelayOriginKey = "morvalentix";
// Port of a relay target given without one.
constexpr uint16_t kRelayDefaultPort = 1935;

// A relay target "host:port", or "host" alone for port 1935; text after ';' is not part of it.
// False when the text has no host or its port is not a decimal number from 1 to 65535.
bool relay_target_split(const std::string& target, std::string& host, uint16_t& port);

// The server a publisher relays from: the IP part of its peer address ("a.b.c.d:port") and the
// port its connect object names under kRelayOriginKey (a string, or a whole number as some AMF
// writers send it). False when the publisher is no relay of ours, or the property makes no port;
// then no target counts as a loop.
bool relay_origin(const std::string& peer, const amf_object_t& conninfo, std::string& host,
                  uint16_t& port);

// True when `target` names exactly that server: same host and same port. A host written as a
// dotted IPv4 address is compared as an address, anything else as case-insensitive text; a
// substring or a longer port never matches.
bool relay_is_loop(const std::string& target, const std::string& origin_host, uint16_t origin_port);

// The tcUrl with its host part replaced by `target`: "rtmp://a:1935/live" and "b:1936" give
// "rtmp://b:1936/live". A tcUrl without "rtmp://" or "rtmps://", or without a "/" after the host,
// comes back unchanged.
std::string rtmp_tcurl(const std::string& tcurl, const std::string& target);

// The "connect" object a relay sends: the publisher's object with kRelayOriginKey set to
// `rtmp_port`, and its "tcUrl" chosen by the rewrite rule: `rewrite_tcurl` when the rule was an
// RTMP URL, the target in place of the host when the rule is "true", else the publisher's own. A
// "tcUrl" that is not text is left as it is.
amf_object_t relay_connect_object(const amf_object_t& conninfo, const std::string& rewrite,
                                  const std::string& rewrite_tcurl, const std::string& target,
                                  uint16_t rtmp_port);
