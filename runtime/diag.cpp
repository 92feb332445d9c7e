#include "runtime/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "runtime/utf8.h"

namespace {

// Text kept of one formatted line; the rest is cut.
constexpr size_t kLineBytes = 4096;
// "\xHH" for each byte that is not shown as itself.
constexpr size_t kShownBytesPerByte = 4;

// How many bytes at `p` (`n` left) stand in the log as themselves: 1 for a printable ASCII
// character, the length of a well-formed UTF-8 sequence, 0 for a byte that is shown as \xHH.
// Escaped are: control characters (a CR LF in a stream name would start a forged line, an ESC
// sequence would rewrite an operator's terminal), DEL, the C1 controls and the line and
// paragraph separators (which some log viewers break lines at), bytes that are not well-formed
// UTF-8, and the backslash itself, so that a "\x0A" in the log always means the byte.
size_t shown_as_is(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  if (c < 0x80) return c >= 0x20 && c != 0x7F && c != '\\' ? 1 : 0;
  const size_t len = utf8_sequence(p, n);
  if (c == 0xC2 && len == 2 && p[1] < 0xA0) return 0;  // U+0080-U+009F
  if (c == 0xE2 && len == 3 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9))
    return 0;  // U+2028, U+2029
  return len;
}

// Copies `text` into `out` as it is shown, and returns the bytes written (at most
// kShownBytesPerByte per byte of text).
size_t show(const char* text, size_t n, char* out) {
  static const char kHex[] = "0123456789ABCDEF";
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t o = 0;
  for (size_t i = 0; i < n;) {
    const size_t keep = shown_as_is(p + i, n - i);
    if (keep > 0) {
      std::memcpy(out + o, p + i, keep);
      o += keep;
      i += keep;
      continue;
    }
    out[o++] = '\\';
    out[o++] = 'x';
    out[o++] = kHex[p[i] >> 4];
    out[o++] = kHex[p[i] & 0xF];
    ++i;
  }
  return o;
}

// Whatever a peer sent that ends up in a line (stream names, paths, headers, SDP fields) goes
// through here, so the one line per event holds however it was formatted: the rule is applied to
// the whole line rather than left to each caller.
void vdiag(const char* fmt, va_list ap) {
  // Not on the stack: connection coroutines have small stacks. diag never yields, so one buffer
  // per OS thread is enough.
  thread_local char text[kLineBytes];
  thread_local char line[kLineBytes * kShownBytesPerByte + 1];
  const int n = vsnprintf(text, sizeof(text), fmt, ap);
  if (n < 0) return;
  const size_t kept =
      static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text) - 1;
  size_t len = show(text, kept, line);
  line[len++] = '\n';
  // One write for the whole line, so that lines of the writer thread and the event thread do not
  // cut into each other; a short write is finished from where it stopped.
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

namespace {

constexpr size_t kExcerptMax = 128;

}  // namespace

std::string loggable_excerpt(const std::string& text) {
  std::string out;
  bool in_query = false;
  for (unsigned char c : text) {
    if (out.size() >= kExcerptMax) {
      out += "...";
      break;
    }
    if (in_query) {
      if (c != ' ' && c != '\r' && c != '\n') continue;
      in_query = false;
    }
    if (c == '?') {
      out += "?...";
      in_query = true;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
