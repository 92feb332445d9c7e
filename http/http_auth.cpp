/*
 * Builds the two outbound request texts without touching a socket. Each target first passes
 * clean_target, and each header value passes is_header_value. auth_target then swaps the client's
 * type and role items for the server's, and the builders wrap the result in a fixed HTTP/1.0
 * request. Any refusal yields an empty string.
 */
#include "http/http_auth.h"

#include <vector>

#include "stream_model/http_utils.h"
#include "runtime/str_utils.h"

const char kServiceUserAgent[] = "morvalentix-auth/1.0";

namespace {

// Relies on hexChar2dec giving a negative value for a character that is no hex digit.
bool is_hex(char c) { return HTTPUtils::hexChar2dec(c) >= 0; }

// Characters that stand in a target as they are (RFC 3986 unreserved, sub-delims, ':', '@', '/',
// '?'); '%' only as the start of a complete escape.
bool keeps_as_is(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '%' is not in this set, so clean_target turns a '%' that starts no complete escape into "%25".
  static const char kKept[] = "-._~!$&'()*+,;=:@/?";
  for (const char* k = kKept; *k; ++k)
    if (*k == static_cast<char>(c)) return true;
  return false;
}

// A header value: no control character (CR and LF above all).
bool is_header_value(const std::string& s) {
  // Each byte is read as unsigned, so bytes at or above 0x80 pass; tab counts as a control byte.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// The target re-encoded (see the header); empty when it holds a control byte or a blank, or does
// not begin with '/'.
std::string clean_target(const std::string& target) {
  if (target.empty() || target[0] != '/') return std::string();
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(target[i]);
    // Stricter than is_header_value: the blank 0x20 is refused too, since it would end the request
    // target.
    if (c <= 0x20 || c == 0x7F) return std::string();
    // Both digits must be present: "/a%4" becomes "/a%254", with the '%' escaped and the '4' kept.
    if (c == '%' && i + 2 < target.size() && is_hex(target[i + 1]) && is_hex(target[i + 2])) {
      out.append(target, i, 3);
      i += 2;
    } else if (keeps_as_is(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

std::string auth_target(const std::string& kind, const std::string& role,
                        const std::string& target) {
  if (!is_header_value(kind) || !is_header_value(role)) return std::string();
  const std::string clean = clean_target(target);
  if (clean.empty()) return std::string();
  const size_t q = clean.find('?');
  std::string out = clean.substr(0, q);
  std::string query;
  if (q != std::string::npos) {
    std::vector<std::string> items;
    split_string(clean.substr(q + 1), "&", items);
    for (const std::string& item : items) {
      if (item.empty()) continue;
      // The key is decoded and lowered before the comparison, so "TYPE=x" and "%74ype=x" are
      // dropped as well; a kept item stays in its encoded form.
      std::string key = HTTPUtils::decode_url(item.substr(0, item.find('=')));
      to_lower(key);
      if (key == "type" || key == "role") continue;
      query += item;
      query += '&';
    }
  }
  // The '?' is always written, and each kept item ends in '&': "/live/cam?token=1&Role=pub"
  // becomes "/live/cam?token=1&type=<kind>&role=<role>".
  out += '?';
  out += query;
  out += "type=" + HTTPUtils::encode_url(kind) + "&role=" + HTTPUtils::encode_url(role);
  return out;
}

std::string build_auth_request(const std::string& kind, const std::string& role,
                               const std::string& target, const std::string& host) {
  const std::string t = auth_target(kind, role, target);
  if (t.empty() || !is_header_value(host)) return std::string();
  std::string req = "PUT " + t + " HTTP/1.0\r\n";
  req += "Host: " + host + "\r\n";
  req += "Connection: close\r\n";
  req += std::string("User-Agent: ") + kServiceUserAgent + "\r\n";
  req += "Content-Type: text/plain;charset=UTF-8\r\n";
  // A PUT defines a body; servers that insist on its length (411 otherwise) get an empty one.
  req += "Content-Length: 0\r\n\r\n";
  return req;
}

std::string build_gateway_request(const std::string& target, const std::string& host,
                                  const std::string& rtmp_url) {
  const std::string t = clean_target(target);
  if (t.empty() || !is_header_value(host) || !is_header_value(rtmp_url)) return std::string();
  std::string req = "GET " + t + " HTTP/1.0\r\n";
  req += "Host: " + host + "\r\n";
  req += "Connection: close\r\n";
  req += "Rtmp-WebRtc: " + rtmp_url + "\r\n";
  req += std::string("User-Agent: ") + kServiceUserAgent + "\r\n";
  // A GET carries no body, so no Content-Length is sent.
  req += "Content-Type: text/plain;charset=UTF-8\r\n\r\n";
  return req;
}
