/*
 * Implements the gate behind diag_gated: pass() tells whether a format's line is said for the
 * first time, diag_gated formats and prints it and keeps up to kKeptText bytes of its text, and
 * end() prints every count in one line and frees the table. A line's kind is the format pointer,
 * not its text.
 */
#include "runtime/diag_gate.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "runtime/diag.h"

DiagGate::Kind& DiagGate::kind_of(const char* fmt) {
  if (!kinds_) kinds_.reset(new Kind[kKinds]);
  unsigned i = 0;
  while (i + 1 < kKinds && kinds_[i].fmt != nullptr && kinds_[i].fmt != fmt) ++i;
  if (kinds_[i].fmt == nullptr) kinds_[i].fmt = fmt;
  return kinds_[i];
}

bool DiagGate::pass(const char* fmt) {
  Kind& k = kind_of(fmt);
  if (k.said) {
    ++k.repeats;
    return false;
  }
  k.said = true;
  return true;
}

uint64_t DiagGate::repeats() const {
  uint64_t n = 0;
  if (kinds_)
    for (unsigned i = 0; i < kKinds; ++i) n += kinds_[i].repeats;
  return n;
}

void DiagGate::end(const std::string& who) {
  if (!kinds_) return;
  std::string counts;
  for (unsigned i = 0; i < kKinds; ++i) {
    const Kind& k = kinds_[i];
    if (k.repeats == 0) continue;
    if (!counts.empty()) counts += "; ";
    counts += std::to_string(k.repeats) + " \"" + k.first + "\"";
  }
  if (!counts.empty()) diag("%s repeated lines not said again: %s", who.c_str(), counts.c_str());
  kinds_.reset();
}

void DiagGate::end(const char* tag, const void* self, const std::string& stream) {
  // With nothing repeated, no name is built; the table is only freed.
  if (repeats() == 0) {
    end(std::string());
    return;
  }
  char who[64];
  snprintf(who, sizeof(who), "%s(%p)", tag, self);
  end(stream.empty() ? std::string(who) : std::string(who) + " " + stream + ":");
}

void diag_gated(DiagGate* gate, const char* fmt, ...) {
  if (gate != nullptr && !gate->pass(fmt)) return;
  // Not on the stack: connection coroutines have small stacks; diag never yields.
  thread_local char text[4096];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  if (n < 0) return;
  // Kept for the count at the end; shown then as every line is.
  if (gate != nullptr)
    gate->kind_of(fmt).first.assign(text, std::min<size_t>(n, DiagGate::kKeptText));
  diag("%s", text);
}
