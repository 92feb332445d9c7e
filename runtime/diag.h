#pragma once
// One diagnostic line per event on standard error. Every subsystem prints through this helper so
// that each message text stands once in the code and tests can match it.
#include <string>

// printf-style; a newline is appended and the whole line goes out in one write. The formatted
// text is shown, not written: control characters, DEL, the C1 controls, U+2028/U+2029, bytes that
// are not well-formed UTF-8 and the backslash stand as \xHH (uppercase hex), so no text a peer
// sent can start a line of its own or reach a terminal as a control sequence. Printable ASCII and
// other well-formed UTF-8 stand as themselves. At most 4095 bytes of text are kept.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A stream name as it may be logged: everything from the first '?' on is dropped, because the
// query of a publish or play name usually carries the stream key.
std::string loggable_stream(const std::string& name);

// A bounded excerpt of text a peer sent (a request line, a header block): every query (from a '?'
// to the next blank or line end) is left out, since play and publish URLs carry their keys there;
// at most 128 bytes are kept, then "...".
std::string loggable_excerpt(const std::string& text);

// True when a name taken from the network (stream name, host, path part, "day"/"time" value) may be
// used as one component of a path on disk: non-empty, only letters, digits and "-_.:@=+,~", and
// neither "." nor "..". A '/' never passes, so callers check each component.
bool is_safe_path_component(const std::string& name);

// True when every '/'-separated component of a relative path passes is_safe_path_component
// (empty components from doubled slashes are ignored; a leading '/' is allowed).
bool is_safe_relative_path(const std::string& path);
