#include "runtime/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

void vdiag(const char* fmt, va_list ap) {
  char line[4096];
  int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
  if (n < 0) return;
  size_t len =
      static_cast<size_t>(n) < sizeof(line) - 1 ? static_cast<size_t>(n) : sizeof(line) - 2;
  line[len++] = '\n';
  size_t off = 0;
  while (off < len) {
    ssize_t w = ::write(STDERR_FILENO, line + off, len - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
}

}  // namespace

void diag(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vdiag(fmt, ap);
  va_end(ap);
}

bool DiagGate::pass(const char* fmt) {
  unsigned i = 0;
  while (i + 1 < kKinds && kinds_[i] != nullptr && kinds_[i] != fmt) ++i;
  if (kinds_[i] == nullptr) kinds_[i] = fmt;
  const unsigned n = ++counts_[i];
  return n == 1 || n % kEvery == 0;
}

void diag_gated(DiagGate* gate, const char* fmt, ...) {
  if (gate != nullptr && !gate->pass(fmt)) return;
  va_list ap;
  va_start(ap, fmt);
  vdiag(fmt, ap);
  va_end(ap);
}

std::string loggable_stream(const std::string& name) {
  size_t q = name.find('?');
  return q == std::string::npos ? name : name.substr(0, q);
}

bool is_safe_path_component(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("-_.:@=+,~", c) != nullptr;
    if (!ok || c == 0) return false;
  }
  return true;
}

bool is_safe_relative_path(const std::string& path) {
  size_t start = 0;
  bool any = false;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty()) {
      if (!is_safe_path_component(part)) return false;
      any = true;
    }
    start = slash + 1;
  }
  return any;
}
