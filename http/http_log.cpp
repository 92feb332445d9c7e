/*
 * Builds a short excerpt of received text for logging: each query becomes "?..." and the excerpt
 * is cut with "..." once it reaches 128 bytes.
 */
#include "http/http_log.h"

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
      // The blank or line end that ends a query is not skipped: it goes on and is appended like
      // any other byte.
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
