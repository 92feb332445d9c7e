#include "http/http_log.h"

#include <cstdio>

namespace {

constexpr size_t kLogTextMax = 128;

}  // namespace

std::string http_log_text(const std::string& text) {
  std::string out;
  bool in_query = false;
  for (unsigned char c : text) {
    if (out.size() >= kLogTextMax) {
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
    } else if (c < 0x20 || c >= 0x7F) {
      char hex[8];
      snprintf(hex, sizeof(hex), "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}
