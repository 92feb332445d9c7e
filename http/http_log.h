#pragma once
// What of a peer's HTTP or WebSocket bytes may go into a diagnostic line.
#include <string>

// A bounded excerpt of received text: every query (from a '?' to the next blank or line end) is
// left out, since play and publish URLs carry their keys there; at most 128 bytes are kept, then
// "...". Its control bytes are shown escaped by diag, as everything it prints.
std::string http_log_text(const std::string& text);
