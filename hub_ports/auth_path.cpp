#include "hub_ports/auth_path.h"

#include <cctype>
#include <vector>

#include "stream_model/http_utils.h"
#include "runtime/str_utils.h"

namespace {

// Unreserved characters pass as they are; everything else, '/' included, is escaped so that a
// name cannot climb out of "/live/" on the service's side either.
std::string percent_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  // "." and ".." are path steps, not names.
  if (out == "." || out == "..") out = out == "." ? "%2E" : "%2E%2E";
  return out;
}

}  // namespace

bool rtmp_name_has_control(const std::string& full_name) {
  for (unsigned char c : full_name)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string query_of(const std::string& text) {
  const size_t q = text.find('?');
  return q == std::string::npos ? std::string() : text.substr(q + 1);
}

std::string identity_auth_path(const StreamIdentity& id, const std::string& query) {
  std::string path = "/" + percent_encode(id.app) + "/" + percent_encode(id.name);
  std::vector<std::string> items;
  split_string(query, "&", items);
  std::string kept;
  for (const std::string& item : items) {
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string key = HTTPUtils::decode_url(item.substr(0, eq));
    std::string folded = key;
    to_lower(folded);
    if (folded == "type" || folded == "role" || folded == "vhost") continue;
    if (!kept.empty()) kept += '&';
    kept += percent_encode(key);
    if (eq != std::string::npos)
      kept += "=" + percent_encode(HTTPUtils::decode_url(item.substr(eq + 1)));
  }
  // The default virtual host is every address of this machine: a service keyed on the path alone
  // sees the same text as before virtual hosts, and only a configured one is named.
  if (id.vhost != kDefaultVhost) {
    if (!kept.empty()) kept += '&';
    kept += "vhost=" + percent_encode(id.vhost);
  }
  if (!kept.empty()) path += "?" + kept;
  return path;
}
