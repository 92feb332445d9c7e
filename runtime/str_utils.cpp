#include "runtime/str_utils.h"

#include <st.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int copy_cstring_bounded(char* dst, const char* src, size_t limit) {
  if (!dst || !src || !*src) return 0;
  size_t n = strnlen(src, limit);
  memcpy(dst, src, n);
  dst[n] = '\0';
  return 0;
}

char* dup_cstring(const char* src) {
  if (!src || !*src) return nullptr;
  size_t n = strlen(src);
  if (n >= static_cast<size_t>(INT_MAX)) return nullptr;
  char* p = safe_new<char>(static_cast<int>(n + 1));
  if (p) memcpy(p, src, n + 1);
  return p;
}

void split_string(const std::string& text, const std::string& sep, std::vector<std::string>& out,
                  int limit) {
  // An empty separator would match at every position without consuming anything.
  if (sep.empty()) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  size_t start = 0;
  int cuts = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos || (limit > 0 && cuts >= limit)) break;
    ++cuts;
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  if (start < text.size()) out.push_back(text.substr(start));
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to,
                        size_t limit) {
  std::string s = text;
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    if (limit != std::string::npos && pos >= limit) break;
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

std::string to_lower(std::string& text) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string to_upper(std::string& text) {
  for (auto& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string substr_before(const std::string& text, const std::string& sep) {
  size_t at = text.find(sep);
  return at == std::string::npos ? std::string() : text.substr(0, at);
}

std::string substr_after(const std::string& text, const std::string& sep) {
  size_t at = text.find(sep);
  return at == std::string::npos ? std::string() : text.substr(at + 1);
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  size_t pos;
  return ends_with_pos(text, suffix, pos);
}

bool ends_with_pos(const std::string& text, const std::string& suffix, size_t& pos) {
  pos = text.rfind(suffix);
  return pos != std::string::npos && pos + suffix.size() == text.size();
}

std::string string_copy(const std::string& text) { return text; }

int string_to_int(const std::string& text, size_t max_len, int fallback, int base) {
  if (text.empty() || text.size() > max_len) return fallback;
  if (base == 10) {
    // atoi's overflow is undefined; strtol saturates and we clamp to the int range.
    long v = strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
  }
  if (base == 16) {
    unsigned int v = 0;
    if (sscanf(text.c_str(), "%x", &v) != 1) return 0;
    return static_cast<int>(v);
  }
  return fallback;
}

std::string double_to_string(int decimals, double value) {
  std::string text = std::to_string(value);
  std::vector<std::string> parts;
  split_string(text, ".", parts);
  if (decimals >= 0 && parts.size() >= 2 && parts[1].size() >= static_cast<size_t>(decimals))
    return parts[0] + "." + parts[1].substr(0, static_cast<size_t>(decimals));
  return text;
}

std::string int64_to_string(int64_t value) {
  return format_string("%lld", static_cast<long long>(value));
}

std::string format_string(const char* fmt, ...) {
  char buf[1024] = {0};
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, 1020, fmt, ap);
  va_end(ap);
  return buf;
}

std::string format_string_alloc(const char* fmt, ...) {
  char* p = nullptr;
  va_list ap;
  va_start(ap, fmt);
  int n = vasprintf(&p, fmt, ap);
  va_end(ap);
  if (n < 0 || !p) return std::string();
  std::string s(p, static_cast<size_t>(n));
  free(p);
  return s;
}

int sleep_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  return st_usleep(static_cast<st_utime_t>(ms) * 1000ULL);
}
