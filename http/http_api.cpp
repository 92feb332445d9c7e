#include "http/http_api.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "http/http_path.h"
#include "stream_model/http_utils.h"
#include "stream_model/stream_identity.h"
#include "hub/rtmp_application.h"
#include "runtime/digest.h"
#include "config/rtmp_config.h"

namespace {

std::function<std::string()>& rtsp_dump() {
  static std::function<std::string()> dump;
  return dump;
}

}  // namespace

void set_rtsp_statistics(std::function<std::string()> dump) { rtsp_dump() = std::move(dump); }

std::string rtsp_statistics() { return rtsp_dump() ? rtsp_dump()() : std::string(); }

std::string api_token_digest(const std::string& user, const std::string& pwd) {
  if (user.empty() && pwd.empty()) return std::string();
  return md5_hex(user + pwd);
}

bool api_token_matches(const std::string& token, const std::string& digest) {
  // The length of a digest is no secret; its digits are.
  if (digest.empty() || token.size() != digest.size()) return false;
  return CRYPTO_memcmp(token.data(), digest.data(), digest.size()) == 0;
}

bool is_loopback_peer(const std::string& peer) {
  std::string addr = peer;
  const size_t colon = peer.find(':');
  if (colon != std::string::npos) {
    // Only "address:port" with a decimal port; a second colon is no IPv4 peer text.
    const std::string port = peer.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    addr = peer.substr(0, colon);
  }
  // inet_pton takes exactly four decimal parts: no names, no short forms, no octal or hex.
  in_addr in{};
  if (inet_pton(AF_INET, addr.c_str(), &in) != 1) return false;
  return (ntohl(in.s_addr) >> 24) == 127;
}

bool api_access_allowed(const std::string& token, const std::string& peer, const std::string& user,
                        const std::string& pwd) {
  const std::string digest = api_token_digest(user, pwd);
  if (!token.empty() && !digest.empty()) return api_token_matches(token, digest);
  return is_loopback_peer(peer);
}

std::string api_stream_url(const std::string& host, const std::string& stream) {
  // The Host header names the virtual host, as it does for playing; the application is "live".
  return HTTPUtils::rtmp_url(host, "/" + RTMPConfig::mAppLive + "/" + stream, std::string());
}

std::string api_asker_authority(const std::string& host_header,
                                const std::string& local_address) {
  return is_valid_host(host_header) ? host_header : local_address;
}

namespace {

// The host alone of "host[:port]": a bracketed IPv6 address keeps its colons.
std::string host_of(const std::string& authority) {
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos || authority.find(']', colon) != std::string::npos)
    return authority;
  return authority.substr(0, colon);
}

// The scheme a listed URL gets for this asker, or null for a URL that is no play URL of ours.
const char* play_scheme(const std::string& scheme, const ApiAsker& asker) {
  if (scheme == "http" || scheme == "https") return asker.tls ? "https" : "http";
  if (scheme == "ws" || scheme == "wss") return asker.tls ? "wss" : "ws";
  if (scheme == "rtsp" || scheme == "rtsps") return asker.rtsp_tls ? "rtsps" : "rtsp";
  return nullptr;
}

// One statistics line with its play URL (after "url: ", up to ")" or the line's end) rewritten.
std::string name_line(const std::string& line, const ApiAsker& asker) {
  static const std::string kUrl = "url: ";
  const size_t at = line.find(kUrl);
  if (at == std::string::npos) return line;
  const size_t url_at = at + kUrl.size();
  const size_t sep = line.find("://", url_at);
  if (sep == std::string::npos) return line;
  const std::string scheme = line.substr(url_at, sep - url_at);
  const char* to = play_scheme(scheme, asker);
  if (to == nullptr) return line;
  size_t url_end = line.find(')', url_at);
  if (url_end == std::string::npos) url_end = line.size();
  const size_t path_at = line.find('/', sep + 3);
  const std::string path = path_at == std::string::npos || path_at > url_end
                               ? ""
                               : line.substr(path_at, url_end - path_at);
  const bool rtsp = scheme == "rtsp" || scheme == "rtsps";
  const std::string authority =
      rtsp ? host_of(asker.authority) + ":" + std::to_string(asker.rtsp_port) : asker.authority;
  std::string label_part = line.substr(0, url_at);
  // "http-hls", "https-dash", "http-flv": the label says the scheme its URL is now listed with.
  if (!rtsp && std::string(to).compare(0, 4, "http") == 0) {
    const size_t label_at = label_part.find_first_not_of(' ');
    for (const char* old : {"https-", "http-"}) {
      if (label_part.compare(label_at, strlen(old), old) == 0) {
        label_part.replace(label_at, strlen(old), std::string(to) + "-");
        break;
      }
    }
  }
  return label_part + to + "://" + authority + path + line.substr(url_end);
}

}  // namespace

std::string api_name_host(const std::string& text, const ApiAsker& asker) {
  std::string out;
  out.reserve(text.size() + 64);
  size_t from = 0;
  while (from < text.size()) {
    size_t eol = text.find('\n', from);
    eol = eol == std::string::npos ? text.size() : eol + 1;
    out += name_line(text.substr(from, eol - from), asker);
    from = eol;
  }
  return out;
}

std::string api_lines(const std::deque<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    out += item;
    out += "\r\n";
  }
  return out;
}

std::string api_hide_addresses(const std::string& text, uint64_t key) {
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const bool word_start = i == 0 || isalnum(static_cast<unsigned char>(text[i - 1])) == 0;
    if (word_start && text.compare(i, 2, "0x") == 0 && i + 2 < text.size() && hex(text[i + 2])) {
      size_t j = i + 2;
      uint64_t v = 0;
      for (; j < text.size() && hex(text[j]); ++j)
        v = (v << 4) | static_cast<uint64_t>(HTTPUtils::hexChar2dec(text[j]));
      // A keyed mix (xor, then the 64-bit finaliser of a well-known hash): one-to-one, so two
      // objects never share a tag, and without the key nothing leads back to the address.
      v ^= key;
      v ^= v >> 33;
      v *= 0xff51afd7ed558ccdULL;
      v ^= v >> 33;
      v *= 0xc4ceb9fe1a85ec53ULL;
      v ^= v >> 33;
      char tag[20];
      snprintf(tag, sizeof tag, "#%016llx", static_cast<unsigned long long>(v));
      out += tag;
      i = j;
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string api_session_text(const std::string& url, const std::deque<rtmp_node>& nodes) {
  std::string out = url + "\r\n";
  for (const rtmp_node& node : nodes) {
    out += "    ";
    out += node.info;
    out += "\r\n";
  }
  return out;
}
