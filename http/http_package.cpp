/*
 * Reads, holds and writes one HTTP/1.x message. parse_hdr walks a header block line by line: the
 * first line goes to parse_firstLine, which decides between request and response and fills the
 * first-line fields, and each later line joins the header list after a token and head-text check.
 * The setters and builders refuse any text that could break a head, so get_header can join fields
 * and headers as stored; only the request target is re-encoded, through get_target. CHttpResponse
 * starts from a version and is filled by one of three builders that share the Date/Server lead and
 * the cross-origin tail. Header lookups compare names without ASCII case, while get_param compares
 * keys exactly.
 */
#include "http/http_package.h"

#include "http/http_parse.h"
#include "stream_model/http_utils.h"
#include "runtime/diag.h"
#include "protocol_text/head_lines.h"
#include "runtime/result_code.h"
#include "runtime/time_text.h"

namespace {

// Written as the Server header value by every response builder, through add_common.
const char kServerName[] = "morvalentix";

// Only A to Z are folded; every other byte passes unchanged, so these comparisons do not depend on
// the locale.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Sizes are compared first, so "Host " never equals "Host", while "Keep-Alive" equals
// "keep-alive".
bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool is_ows(char c) { return c == ' ' || c == '\t'; }

// Strips spaces and tabs from both ends only; an all-blank string gives "".
std::string trim_ows(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && is_ows(s[b])) ++b;
  while (e > b && is_ows(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Method, version and status code are single words of the first line.
bool is_word(const std::string& s) {
  // "HTTP/1.1" passes and "HTTP/1.1 x" fails; an empty string passes both checks.
  return CHttpPackage::is_head_text(s) && s.find(' ') == std::string::npos;
}

// A request target as it may appear on the wire: no blank and no control byte.
bool is_target(const std::string& s) {
  // Bytes 0x00 to 0x20 (controls and the space) and DEL fail, while bytes above 0x7F pass and are
  // left for set_url to decode.
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

// Only these two exact strings are accepted: "HTTP/2.0" or "http/1.1" fails the request line.
bool is_request_version(const std::string& v) { return v == "HTTP/1.1" || v == "HTTP/1.0"; }

}  // namespace

// A new message counts as a request; the labels only name the first-line fields, and every value
// starts empty.
CHttpPackage::CHttpPackage()
    : packType(true),
      method("method", ""),
      protocol("protocol", ""),
      version("version", ""),
      url("url", ""),
      statusCode("status", ""),
      statusDes("status des", "") {}

CHttpPackage::~CHttpPackage() = default;

// An empty text passes.
bool CHttpPackage::is_head_text(const std::string& text) {
  for (char c : text)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

bool CHttpPackage::is_token(const std::string& text) {
  // These are the RFC 7230 tchar symbols; together with ASCII letters and digits they are the only
  // bytes allowed.
  static const std::string kSpecials = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Any byte above 0x7F fails here, since only ASCII letters and digits count as alphanumeric.
    if (!alnum && kSpecials.find(static_cast<char>(c)) == std::string::npos) return false;
  }
  return true;
}

int CHttpPackage::set_method(const std::string& text) {
  if (!is_word(text)) return RC_DATA_FORMAT;
  method.value = text;
  return 0;
}

int CHttpPackage::set_version(const std::string& text) {
  if (!is_word(text)) return RC_DATA_FORMAT;
  version.value = text;
  return 0;
}

// With no '?', substr(0, npos) takes the whole target as the path. Parameters are cleared first,
// so a second call replaces them. Example: "/live/a%20b.m3u8?day=1&t=x%26y" gives the url "/live/a
// b.m3u8" and the parameters day=1 and t=x&y.
void CHttpPackage::set_url(const std::string& target) {
  const size_t q = target.find('?');
  url.value = HTTPUtils::decode_url(target.substr(0, q));
  params.clear();
  CHttpParse::get_urlParam(target, params);
}

int CHttpPackage::set_statusCode(const std::string& text) {
  if (!is_word(text)) return RC_DATA_FORMAT;
  statusCode.value = text;
  return 0;
}

int CHttpPackage::set_statusDes(const std::string& text) {
  if (!is_head_text(text)) return RC_DATA_FORMAT;
  statusDes.value = text;
  return 0;
}

// No check for duplicates is made: the name only has to be a token.
int CHttpPackage::set_unknown(const std::string& name, const std::string& value) {
  if (!is_token(name) || !is_head_text(value)) return RC_DATA_FORMAT;
  headers.emplace_back(name, value);
  return 0;
}

// The query is rebuilt from the decoded parameters without encoding them again; a piece written
// without '=' in the target comes back as "key=".
std::string CHttpPackage::get_url(bool withQuery) const {
  if (!withQuery || params.empty()) return url.value;
  std::string out = url.value + "?";
  bool first = true;
  for (const _tagHeadValue& p : params) {
    if (!first) out += '&';
    first = false;
    out += p.name + "=" + p.value;
  }
  return out;
}

// The separators '?', '&' and '=' are added outside encode_url, so they are never encoded; with no
// parameters only the encoded path is returned.
std::string CHttpPackage::get_target() const {
  std::string out = HTTPUtils::encode_url(url.value);
  bool first = true;
  for (const _tagHeadValue& p : params) {
    out += first ? '?' : '&';
    first = false;
    out += HTTPUtils::encode_url(p.name);
    out += '=';
    out += HTTPUtils::encode_url(p.value);
  }
  return out;
}

// The first match wins, and later headers with the same name are ignored.
std::string CHttpPackage::get_value(const std::string& name) const {
  for (const _tagHeadValue& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::string();
}

// Every header with this name is searched, and each value is cut at every comma. Example:
// "keep-alive, Upgrade" gives the elements "keep-alive" and "Upgrade"; an empty element from ",,"
// never matches a non-empty token.
bool CHttpPackage::has_token(const std::string& name, const std::string& token) const {
  for (const _tagHeadValue& h : headers) {
    if (!iequals(h.name, name)) continue;
    size_t start = 0;
    for (;;) {
      const size_t comma = h.value.find(',', start);
      // When no comma is left, comma - start is huge and substr takes the rest of the value.
      const std::string element = trim_ows(h.value.substr(start, comma - start));
      if (iequals(element, token)) return true;
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return false;
}

std::string CHttpPackage::get_param(const std::string& name) const {
  for (const _tagHeadValue& p : params)
    if (p.name == name) return p.value;
  return std::string();
}

// The whole "key=value" text is compared without case, so "Type=HLS" matches the parameter
// type=hls; a parameter with no value compares as "key=".
bool CHttpPackage::has_param(const std::string& text) const {
  for (const _tagHeadValue& p : params)
    if (iequals(p.name + "=" + p.value, text)) return true;
  return false;
}

bool CHttpPackage::is_websocket() const {
  return has_token("Upgrade", "websocket") && has_token("Connection", "Upgrade");
}

// "close" outweighs everything: HTTP/1.0 with "Connection: keep-alive, close" gives false. Any
// version that is not exactly "HTTP/1.1" needs "keep-alive".
bool CHttpPackage::keep_alive() const {
  if (has_token("Connection", "close")) return false;
  if (version.value == "HTTP/1.1") return true;
  return has_token("Connection", "keep-alive");
}

// Single spaces join the status line, so an empty reason leaves a trailing space. Header values
// are written as stored; received ones were trimmed by parse_hdr.
std::string CHttpPackage::get_header() const {
  std::string out;
  if (packType) {
    out += method.value;
    out += ' ';
    out += get_target();
    out += ' ';
    out += version.value;
  } else {
    out += version.value + " " + statusCode.value + " " + statusDes.value;
  }
  out += "\r\n";
  for (const _tagHeadValue& h : headers) {
    out += h.name;
    out += ": ";
    out += h.value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool CHttpPackage::parse_hdr(const std::string& block) {
  // An empty line before the first line goes to parse_firstLine, which refuses it because it holds
  // no "HTTP".
  HeadLines lines(block, LineEnds::kLfOrCrLf);
  bool have_first = false;
  std::string line;
  while (lines.next(line)) {
    // The blank line after the headers ends the block, and nothing after it is read.
    if (have_first && line.empty()) return true;
    if (!have_first) {
      if (!parse_firstLine(line)) {
        diag("CHttpPackage::parse_hdr(%p) --- parse first line has failed(%s)", (void*)this,
             loggable_excerpt(lines.rest()).c_str());
        return false;
      }
      have_first = true;
      continue;
    }
    // A name is a token right up to the colon: blanks before it, or a folded continuation line,
    // are refused (RFC 7230 3.2.4), as is a value holding a bare CR, LF or NUL.
    std::string name, value;
    if (!split_pair(line, ":", name, value) || !is_token(name) || !is_head_text(value)) {
      diag("CHttpPackage::parse_hdr(%p) --- parse head has failed(%s)", (void*)this,
           loggable_excerpt(line).c_str());
      return false;
    }
    // The name is kept in its received case, so get_header writes it back unchanged; the value
    // loses its outer blanks.
    headers.emplace_back(name, trim_ows(value));
  }
  // Input that ends without a blank line is accepted only when a first line was read and
  // lines.left() reports nothing unread.
  if (have_first && lines.left() == 0) return true;
  diag("CHttpPackage::parse_hdr(%p) --- parse line has failed(%s)", (void*)this,
       loggable_excerpt(lines.rest()).c_str());
  return false;
}

bool CHttpPackage::parse_firstLine(const std::string& line) {
  // A quick check: a line with "HTTP" nowhere in it is neither a request line nor a status line.
  if (line.find("HTTP") == std::string::npos) return false;
  std::string first, second, third;
  const int fields = cut_first_line(line, first, second, third);
  // What follows the first space, for the diagnostics.
  const std::string rest = fields > 1 ? line.substr(first.size() + 1) : std::string();
  // A line that starts with "HTTP" (case-sensitive) is a status line, as in "HTTP/1.1 404 Not
  // Found". Its version only has to be a single word, unlike a request's.
  if (line.compare(0, 4, "HTTP") == 0) {
    if (fields < 2) {
      diag("CHttpPackage::parse_firstLine response version failed(%s)",
           loggable_excerpt(line).c_str());
      return false;
    }
    if (fields < 3 || set_version(first) != 0 || set_statusCode(second) != 0 ||
        set_statusDes(third) != 0) {
      diag("CHttpPackage::parse_firstLine response status failed(%s)",
           loggable_excerpt(rest).c_str());
      return false;
    }
    packType = false;
    return true;
  }
  // Method, target and version are all checked before any field is assigned, so a refused request
  // line leaves the message unchanged.
  if (fields < 2 || !is_token(first)) {
    diag("CHttpPackage::parse_firstLine request method failed(%s)", loggable_excerpt(line).c_str());
    return false;
  }
  if (fields < 3 || !is_target(second)) {
    diag("CHttpPackage::parse_firstLine request url failed(%s)", loggable_excerpt(rest).c_str());
    return false;
  }
  if (!is_request_version(third)) {
    diag("CHttpPackage::parse_firstLine request version failed(%s)",
         loggable_excerpt(third).c_str());
    return false;
  }
  packType = true;
  method.value = first;
  // The raw target is not kept: only the decoded path and parameters remain.
  set_url(second);
  version.value = third;
  return true;
}

// ---------------------------------------------------------------------------------------------

CHttpResponse::CHttpResponse(const std::string& requestVersion) {
  packType = false;
  // "HTTP/1.0" is kept, so an HTTP/1.0 client gets an HTTP/1.0 status line; an empty version or
  // one with a blank falls back to "HTTP/1.1".
  if (requestVersion.empty() || set_version(requestVersion) != 0) version.value = "HTTP/1.1";
}

void CHttpResponse::add_common() {
  headers.emplace_back("Date", now_http_date());
  headers.emplace_back("Server", kServerName);
}

// An empty origin gives the wildcard without credentials. A non-empty one, already checked by the
// builder, is echoed with credentials allowed.
void CHttpResponse::add_cross_origin(const std::string& origin) {
  if (origin.empty()) {
    headers.emplace_back("Access-Control-Allow-Origin", "*");
    return;
  }
  headers.emplace_back("Access-Control-Allow-Origin", origin);
  headers.emplace_back("Access-Control-Allow-Credentials", "true");
  headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, HEAD, PUT, DELETE");
  headers.emplace_back("Access-Control-Allow-Headers",
                       "Cache-Control,X-Proxy-Authorization,X-Requested-With,Content-Type");
}

int CHttpResponse::init_ok(const std::string& contentType, const std::string& contentLength,
                           const std::string& origin) {
  // "chunked" is a sentinel rather than a media type; with it, contentLength is not checked.
  const bool chunked = (contentType == "chunked");
  // Every argument is checked before anything is set, so a refusal leaves the status fields and
  // the headers empty.
  if (!is_head_text(contentType) || (!chunked && !is_head_text(contentLength)) ||
      !is_head_text(origin))
    return RC_DATA_FORMAT;
  statusCode.value = "200";
  statusDes.value = "OK";
  add_common();
  if (chunked) {
    headers.emplace_back("Transfer-Encoding", "chunked");
    headers.emplace_back("Content-Type", "application/octet-stream");
  } else {
    headers.emplace_back("Content-Type", contentType);
    headers.emplace_back("Content-Length", contentLength);
  }
  add_cross_origin(origin);
  return 0;
}

int CHttpResponse::init_failed(const std::string& code, const std::string& reason,
                               const std::string& origin) {
  // The code must be a single word; the reason may hold blanks.
  if (!is_word(code) || !is_head_text(reason) || !is_head_text(origin)) return RC_DATA_FORMAT;
  statusCode.value = code;
  statusDes.value = reason;
  add_common();
  headers.emplace_back("Connection", "close");
  headers.emplace_back("Content-Length", "0");
  add_cross_origin(origin);
  return 0;
}

int CHttpResponse::init_websocket(const std::string& accept, const std::string& protocol,
                                  const std::string& origin) {
  if (!is_head_text(accept) || !is_head_text(protocol) || !is_head_text(origin))
    return RC_DATA_FORMAT;
  statusCode.value = "101";
  statusDes.value = "Switching Protocols";
  add_common();
  headers.emplace_back("Connection", "Upgrade");
  headers.emplace_back("Upgrade", "websocket");
  headers.emplace_back("Sec-WebSocket-Accept", accept);
  // An empty protocol leaves out the Sec-WebSocket-Protocol header.
  if (!protocol.empty()) headers.emplace_back("Sec-WebSocket-Protocol", protocol);
  add_cross_origin(origin);
  return 0;
}
