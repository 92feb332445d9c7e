/*
 * Turns a publish URL into the directory for its HLS and DASH files, or an empty string when the
 * host or any stream component could not safely become a path. The host's ':' becomes '-' before
 * the check, so a port survives as "h-1936". The stream may span several '/'-separated components,
 * and each one is checked.
 */
#include "http/stream_dir.h"

#include "runtime/rtmp_config.h"
#include "runtime/rtmp_url_text.h"

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// One path component of the allowed characters, not "." or "..".
bool safe_component(const std::string& part, bool allow_underscore) {
  if (part.empty() || part == "." || part == "..") return false;
  for (char c : part)
    if (!is_alnum(c) && c != '.' && c != '-' && !(allow_underscore && c == '_')) return false;
  return true;
}

}  // namespace

std::string safe_stream_dir(const std::string& url) {
  std::string host, app, stream;
  if (!parse_rtmp_url(url, host, app, stream)) return std::string();
  for (char& c : host)
    if (c == ':') c = '-';
  if (!safe_component(host, false)) return std::string();
  size_t start = 0;
  while (true) {
    size_t slash = stream.find('/', start);
    // A component left empty by "a//b", a leading '/' or a trailing '/' fails the check below, so
    // the whole URL is refused.
    std::string part = stream.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!safe_component(part, true)) return std::string();
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return RTMPConfig::mHlsRootPath + host + "/" + stream;
}
