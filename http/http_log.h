#pragma once
// What of a peer's HTTP or WebSocket bytes may go into a diagnostic line.
#include <string>

// A bounded, single-line excerpt of received text: every query (from a '?' to the next blank or
// line end) is left out, since play and publish URLs carry their keys there; control and non-ASCII
// bytes are written as \xHH; at most 128 characters are kept, then "...".
std::string http_log_text(const std::string& text);
