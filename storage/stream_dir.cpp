/*
 * Turns a stream's RTMP URL into its directory key "host[-port]/stream", and then into a full path
 * under the media root. Anything that fails a check gives an empty string. The host must be a
 * plain name with an optional all-digit port. Each '/'-separated stream element goes through
 * check_path_element. safe_stream_dir joins the root and key and rejects paths too long for their
 * files.
 */
#include "storage/stream_dir.h"

#include <climits>

#include "config/rtmp_config.h"
#include "protocol_text/rtmp_url_text.h"
#include "stream_model/stream_identity.h"

namespace {

// The longest name written inside a stream directory, with room to spare: a recording's
// "YYYY-MM-DD/HH-MM-SS.dash" and the file writer's temporary names beside the files it replaces.
constexpr size_t kLongestFileBytes = 64;

bool alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// One path component made only of letters, digits and the extra characters given; never "." or
// "..", never empty.
bool plain_component(const std::string& s, size_t from, size_t to, const char* extra) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i) {
    const char c = s[i];
    if (alnum(c)) continue;
    bool ok = false;
    // extra is a NUL-terminated set of the further bytes allowed.
    for (const char* e = extra; *e; ++e) ok = ok || c == *e;
    if (!ok) return false;
  }
  const size_t n = to - from;
  // '.' may be allowed, yet a lone "." or ".." still never passes.
  if (n == 1 && s[from] == '.') return false;
  if (n == 2 && s[from] == '.' && s[from + 1] == '.') return false;
  return true;
}

bool digits(const std::string& s, size_t from, size_t to) {
  if (from >= to) return false;
  for (size_t i = from; i < to; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

}  // namespace

std::string stream_dir_key(const std::string& url) {
  std::string host, app, stream;
  if (!parse_rtmp_url(url, host, app, stream)) return std::string();
  const size_t colon = host.find(':');
  const size_t name_end = colon == std::string::npos ? host.size() : colon;
  if (!plain_component(host, 0, name_end, ".-_")) return std::string();
  if (colon != std::string::npos) {
    // Only the first colon splits the host, so "h:" or "h:1:2" fails the digit check.
    if (!digits(host, colon + 1, host.size())) return std::string();
    host[colon] = '-';
  }
  if (stream.size() > kMaxNameBytes || stream.find_first_of("?#") != std::string::npos)
    return std::string();
  size_t from = 0;
  while (true) {
    const size_t slash = stream.find('/', from);
    const size_t to = slash == std::string::npos ? stream.size() : slash;
    // Empty elements, from "a//b" or a trailing '/', are also handed to check_path_element.
    if (check_path_element(stream.substr(from, to - from)) != IdentityError::None)
      return std::string();
    if (slash == std::string::npos) break;
    from = slash + 1;
  }
  return host + "/" + stream;
}

std::string safe_stream_dir(const std::string& url) {
  const std::string key = stream_dir_key(url);
  if (key.empty()) return std::string();
  // No separator is added here: the key follows mHlsRootPath directly.
  const std::string dir = RTMPConfig::mHlsRootPath + key;
  // One byte is kept for the '/' and 64 for the longest file name, so dir must stay under PATH_MAX
  // - 65.
  if (dir.size() + 1 + kLongestFileBytes >= PATH_MAX) return std::string();
  return dir;
}
