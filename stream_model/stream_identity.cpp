/*
 * Implements the stream identity rules. normalise_host reduces an authority to a lower-case host.
 * make_stream_identity splits the path into application and name, checking each element with
 * check_path_element. stream_identity_from_url first strips the scheme and separates the authority
 * from the path. virtual_host_of maps a host onto a configured virtual host or the default one.
 * Output is written only when the identity is accepted.
 */
#include "stream_model/stream_identity.h"

namespace {

bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Only ASCII letters are folded, so UTF-8 bytes in a host pass through unchanged.
char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// A port after ':' is 1 to 5 digits below 65536; an empty one ("host:") means the default.
bool valid_port(const std::string& text) {
  if (text.empty()) return true;
  // The length is checked before accumulating, so value cannot overflow. "65535" passes, "65536"
  // fails, and "" means no port.
  if (text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Strips everything from the first '?' or '#': a query may carry a key, and a fragment names
// nothing on a server.
std::string without_query(const std::string& text) {
  const size_t q = text.find_first_of("?#");
  return q == std::string::npos ? text : text.substr(0, q);
}

}  // namespace

const char kDefaultVhost[] = "_default_";

std::string StreamIdentity::url(const char* scheme) const {
  return std::string(scheme) + "://" + vhost + "/" + app + "/" + name;
}

bool normalise_host(const std::string& authority, std::string& host) {
  host.clear();
  // "user:password@host": the credentials are no part of the address.
  const size_t at = authority.rfind('@');
  std::string rest = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string name;
  if (!rest.empty() && rest[0] == '[') {
    // An IPv6 literal keeps its brackets, so the ':' inside it is never taken for a port.
    const size_t close = rest.find(']');
    // A close bracket at index 1 means "[]", which has no address and is refused.
    if (close == std::string::npos || close < 2) return false;
    for (size_t i = 1; i < close; ++i) {
      const char c = rest[i];
      if (!is_alnum(c) && c != ':' && c != '.') return false;
    }
    name = rest.substr(0, close + 1);
    const std::string after = rest.substr(close + 1);
    // After the bracket, only ":port" may follow, so "[::1]x" and "[::1]:99999" are refused.
    if (!after.empty() && (after[0] != ':' || !valid_port(after.substr(1)))) return false;
  } else {
    const size_t colon = rest.find(':');
    name = rest.substr(0, colon);
    // Without a colon, substr takes the whole text. "host:abc" is refused.
    if (colon != std::string::npos && !valid_port(rest.substr(colon + 1))) return false;
    // "host." is the same fully qualified name as "host".
    while (!name.empty() && name.back() == '.') name.pop_back();
    // Stripping happens after the port is split off; "..." strips to nothing and is refused.
    if (name.empty()) return false;
    for (char c : name)
      if (!is_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  // The host is folded only after validation; on any refusal it stays empty from the clear above.
  for (char& c : name) c = fold(c);
  host = name;
  return true;
}

const char* identity_error_text(IdentityError e) {
  switch (e) {
    case IdentityError::None:
      return "ok";
    case IdentityError::BadHost:
      return "bad host";
    case IdentityError::NoApp:
      return "no application";
    case IdentityError::NoName:
      return "no stream name";
    case IdentityError::BadPath:
      return "bad path";
    case IdentityError::NameTooLong:
      return "stream name too long";
  }
  // This is reached only for a value outside the enumerators.
  return "bad path";
}

IdentityError check_path_element(const std::string& piece) {
  if (piece.empty() || piece == "." || piece == "..") return IdentityError::BadPath;
  for (unsigned char c : piece)
    if (c < 0x20 || c == 0x7F || c == '\\') return IdentityError::BadPath;
  // The byte checks run first, so an over-long element with a control character reports BadPath
  // rather than NameTooLong.
  if (piece.size() > kMaxNameElementBytes) return IdentityError::NameTooLong;
  return IdentityError::None;
}

std::string virtual_host_of(const std::string& host, const std::vector<std::string>& vhosts) {
  for (const std::string& v : vhosts) {
    std::string named;
    // Each configured entry is normalised on every call, so "Host.Example.:80" in the settings
    // matches "host.example".
    if (normalise_host(v, named) && named == host) return host;
  }
  return kDefaultVhost;
}

IdentityError make_stream_identity(const std::string& authority, const std::string& path,
                                   const std::vector<std::string>& vhosts, StreamIdentity& out) {
  std::string host;
  if (!normalise_host(authority, host)) return IdentityError::BadHost;
  const std::string bare = without_query(path);
  std::string app, name;
  size_t from = 0;
  // The loop runs once more past the last '/' to take the final element, and it ends when from
  // reaches size + 1. "/live/a/b?k=1" gives app "live" and name "a/b".
  while (from <= bare.size()) {
    size_t slash = bare.find('/', from);
    if (slash == std::string::npos) slash = bare.size();
    const std::string piece = bare.substr(from, slash - from);
    from = slash + 1;
    if (piece.empty()) continue;  // "//live", "cam/": repeated and trailing slashes name nothing
    const IdentityError e = check_path_element(piece);
    if (e != IdentityError::None) return e;
    if (app.empty())
      app = piece;
    else
      name += (name.empty() ? "" : "/") + piece;
  }
  if (app.empty()) return IdentityError::NoApp;
  if (name.empty()) return IdentityError::NoName;
  // The limit applies to the joined name, separators included.
  if (name.size() > kMaxNameBytes) return IdentityError::NameTooLong;
  out.vhost = virtual_host_of(host, vhosts);
  out.app = app;
  out.name = name;
  return IdentityError::None;
}

IdentityError stream_identity_from_url(const std::string& url,
                                       const std::vector<std::string>& vhosts,
                                       StreamIdentity& out) {
  static const char* const kSchemes[] = {"rtmp://", "rtmps://", "rtsp://", "rtsps://",
                                         "http://", "https://", "ws://",   "wss://"};
  size_t start = 0;
  for (const char* s : kSchemes) {
    const std::string scheme(s);
    if (url.size() >= scheme.size()) {
      bool same = true;
      for (size_t i = 0; i < scheme.size() && same; ++i) same = fold(url[i]) == scheme[i];
      if (same) {
        start = scheme.size();
        break;
      }
    }
  }
  if (start == 0) return IdentityError::BadHost;
  const size_t slash = url.find('/', start);
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  const std::string path =
      slash == std::string::npos || slash != end ? std::string() : url.substr(slash);
  return make_stream_identity(authority, path, vhosts, out);
}
