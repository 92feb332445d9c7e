#pragma once
// RTMP URL tests and splits, as text. An RTMP URL is scheme ("rtmp://" or "rtmps://"),
// host[:port], "/", application, "/", stream (the stream may carry "?" and parameters); a tcUrl is
// the same without "/" and stream. Pure text functions: the settings loader checks its relay
// entries with them, below every protocol.
#include <string>

// True when the URL has a scheme and two further "/" (the stream may be empty).
bool valid_rtmp_url(const std::string& url);
// True when the tcUrl has a scheme and a "/" after the host.
bool valid_rtmp_tcurl(const std::string& tcurl);
// Splits a stream URL at the "/" after the application: tcurl keeps the scheme, stream keeps its
// parameters and any further "/". On false neither output changes.
bool parse_rtmp_url(const std::string& url, std::string& tcurl, std::string& stream);
// Splits a stream URL into host[:port], application and the rest (stream with parameters). rest
// starts as a copy of url and loses what was split off; host and app are set as they are found,
// so a false result may leave host set.
bool parse_rtmp_url(const std::string& url, std::string& host, std::string& app, std::string& rest);
// Cuts "?params" off a stream name. Without "?" both stay as they are.
void parse_rtmp_param(std::string& name, std::string& params);
