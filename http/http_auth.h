#pragma once
// The client of the external authorisation service that every side asks before it admits a
// publisher or a player. The request and reply formats are plain functions over text (tested as a
// table); ask_auth_service does the one socket exchange.
#include <string>

// The request line and headers of one authorisation request (no socket: testable on its own).
// Empty when the path holds a control character or a space, which could split the request.
std::string build_auth_request(const std::string& kind, const std::string& role,
                               const std::string& path, const std::string& host);
// Status code of an HTTP reply head: 1 with `status` set when a full status line is there, 0 when
// more bytes are needed, -1 when the bytes are no HTTP reply.
int parse_auth_status(const std::string& reply, int& status);

// Asks the service at RTMPConfig::mAuthUrl whether a client may proceed: one HTTP/1.0 PUT of
// `path` with "type=<kind>&role=<role>" appended, reply within 1000 ms, admitted on status 200
// only. With no service configured every client is admitted. Suspends the calling coroutine.
bool ask_auth_service(const std::string& kind, const std::string& role, const std::string& path);
