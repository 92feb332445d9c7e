/*
 * Text helpers built on std::string searches, plus a sleep through State Threads; double_to_string
 * reuses split_string to cut the six-decimal text of std::to_string.
 */
#include "runtime/str_utils.h"

#include <st.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
    // Once the limit is reached cutting stops, so "a,b,c" with limit 1 gives "a" and then "b,c"
    // whole.
    if (at == std::string::npos || (limit > 0 && cuts >= limit)) break;
    ++cuts;
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
  // A trailing separator leaves start at the end, so "a," yields only "a".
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
    // Skipping past the inserted text keeps a `to` that contains `from` from being replaced again.
    pos += to.size();
  }
  return s;
}

std::string to_lower(std::string& text) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string double_to_string(int decimals, double value) {
  std::string text = std::to_string(value);
  std::vector<std::string> parts;
  split_string(text, ".", parts);
  // For 2 decimals, 3.14159 prints as "3.141590" and is cut to "3.14"; text without a dot, or a
  // negative count, comes back whole.
  if (decimals >= 0 && parts.size() >= 2 && parts[1].size() >= static_cast<size_t>(decimals))
    return parts[0] + "." + parts[1].substr(0, static_cast<size_t>(decimals));
  return text;
}

std::string format_string(const char* fmt, ...) {
  char buf[1024] = {0};
  va_list ap;
  va_start(ap, fmt);
  // Writing at most 1020 bytes leaves room for 1019 characters and the terminator.
  vsnprintf(buf, 1020, fmt, ap);
  va_end(ap);
  return buf;
}

int sleep_ms(int64_t ms) {
  if (ms < 0) ms = 0;
  return st_usleep(static_cast<st_utime_t>(ms) * 1000ULL);
}
