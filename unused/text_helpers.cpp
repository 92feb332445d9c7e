/*
 * Provides string and C-string helpers: bounded copying and duplication, upper-casing, splitting
 * at a separator, suffix tests, integer parsing and printf-style formatting into std::string.
 */
#include "unused/text_helpers.h"

#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Copies at most limit bytes of src and writes a terminator after them, so dst needs room for
// limit + 1 bytes. Null or empty input leaves dst untouched, and the result is 0 in every case.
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
  // Rejects lengths whose size with the terminator would not fit the int count that safe_new
  // takes.
  if (n >= static_cast<size_t>(INT_MAX)) return nullptr;
  char* p = safe_new<char>(static_cast<int>(n + 1));
  if (p) memcpy(p, src, n + 1);
  return p;
}

// Upper-cases the argument in place and also returns a copy of it.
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

bool ends_with_pos(const std::string& text, const std::string& suffix, size_t& pos) {
  pos = text.rfind(suffix);
  return pos != std::string::npos && pos + suffix.size() == text.size();
}

std::string string_copy(const std::string& text) { return text; }

// Empty or over-long text yields fallback. Base 10 clamps to the int range, so "99999999999" gives
// INT_MAX. Base 16 reads an unsigned hex value and casts it to int.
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

std::string int64_to_string(int64_t value) {
  return format_string("%lld", static_cast<long long>(value));
}

// vasprintf sizes and allocates the buffer, so output of any length fits; on failure the result is
// an empty string.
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
