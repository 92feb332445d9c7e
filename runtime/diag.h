#pragma once
// One diagnostic line per event on standard error. Every subsystem prints through this helper so
// that each message text stands once in the code and tests can match it.
#include <string>

// printf-style; a newline is appended and the whole line goes out in one write.
void diag(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A stream name as it may be logged: everything from the first '?' on is dropped, because the
// query of a publish or play name usually carries the stream key.
std::string loggable_stream(const std::string& name);

// True when a name taken from the network (stream name, host, path part, "day"/"time" value) may be
// used as one component of a path on disk: non-empty, only letters, digits and "-_.:@=+,~", and
// neither "." nor "..". A '/' never passes, so callers check each component.
bool is_safe_path_component(const std::string& name);

// True when every '/'-separated component of a relative path passes is_safe_path_component
// (empty components from doubled slashes are ignored; a leading '/' is allowed).
bool is_safe_relative_path(const std::string& path);
