#pragma once
// Why a connection ends, for the one line its close prints. The first cause noted wins: what a
// cause sets off (the socket shut down, a read or a write that then fails) is none of its own.
#include <cstdarg>
#include <string>

// The cause of every close an orderly stop (SIGTERM, SIGINT) makes, on every side: noted on each
// connection as its listener stops, before a peer told of the stop can close first.
constexpr char kServerStopCause[] = "server stop";

class CloseCause {
 public:
  // printf-style; ignored once a cause is noted.
  void note(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void vnote(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
  bool noted() const { return !text_.empty(); }
  // The cause noted, or "ended" for a close nothing explained (none is known to remain).
  const char* text() const { return text_.empty() ? "ended" : text_.c_str(); }

 private:
  // Long enough for a parser's reason; a longer text is cut.
  static constexpr size_t kMaxText = 256;
  std::string text_;
};
