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

// Lines about what one peer sends: each line of the code (told apart by its format text) is
// printed the first time and then once every kEvery times, so a peer that repeats a fault for
// every packet it sends cannot fill the log at its own pace. Owned by the object that reads that
// peer's input.
class DiagGate {
 public:
  static constexpr unsigned kEvery = 1000;
  // True when this occurrence of the line `fmt` is to be printed.
  bool pass(const char* fmt);

 private:
  // Lines beyond this many distinct ones share the last count.
  static constexpr unsigned kKinds = 16;
  const char* kinds_[kKinds] = {};
  unsigned counts_[kKinds] = {};
};

// diag through a gate; without one (nullptr) every line is printed.
void diag_gated(DiagGate* gate, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
