/*
 * Notes why a connection closed, once: every note after the first is ignored.
 */
#include "net/close_cause.h"

#include <cstdio>

void CloseCause::note(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  vnote(fmt, args);
  va_end(args);
}

void CloseCause::vnote(const char* fmt, va_list args) {
  if (!text_.empty()) return;
  char text[kMaxText];
  vsnprintf(text, sizeof text, fmt, args);
  // A note that formats to nothing becomes "ended", so noted() still turns true.
  text_ = text[0] != '\0' ? text : "ended";
}
