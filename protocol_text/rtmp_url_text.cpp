#include "protocol_text/rtmp_url_text.h"

namespace {

const char kRtmpScheme[] = "rtmp://";
const char kRtmpsScheme[] = "rtmps://";

// Length of the scheme at the front of the text, or 0 when it starts with neither. Only a prefix
// counts: "x rtmp://host/app" is no RTMP URL.
size_t scheme_length(const std::string& url) {
  if (url.compare(0, sizeof(kRtmpScheme) - 1, kRtmpScheme) == 0) return sizeof(kRtmpScheme) - 1;
  if (url.compare(0, sizeof(kRtmpsScheme) - 1, kRtmpsScheme) == 0) return sizeof(kRtmpsScheme) - 1;
  return 0;
}

// The text after the scheme, or false when there is no scheme.
bool strip_scheme(const std::string& url, std::string& rest) {
  size_t n = scheme_length(url);
  if (n == 0) return false;
  rest = url.size() > n ? url.substr(n) : std::string();
  return true;
}

// Removes everything up to and including the first "/"; false when there is none.
bool drop_through_slash(std::string& text) {
  size_t pos = text.find('/');
  if (pos == std::string::npos) return false;
  text.erase(0, pos + 1);
  return true;
}

}  // namespace

bool valid_rtmp_url(const std::string& url) {
  std::string rest;
  if (!strip_scheme(url, rest)) return false;
  if (!drop_through_slash(rest)) return false;
  return rest.find('/') != std::string::npos;
}

bool valid_rtmp_tcurl(const std::string& tcurl) {
  std::string rest;
  if (!strip_scheme(tcurl, rest)) return false;
  return rest.find('/') != std::string::npos;
}

bool parse_rtmp_url(const std::string& url, std::string& tcurl, std::string& stream) {
  std::string rest;
  if (!strip_scheme(url, rest)) return false;
  if (!drop_through_slash(rest)) return false;
  if (!drop_through_slash(rest)) return false;
  // rest is a suffix of url, so the tcUrl is everything before the "/" that precedes it.
  tcurl = url.substr(0, url.size() - rest.size() - 1);
  stream = rest;
  return true;
}

bool parse_rtmp_url(const std::string& url, std::string& host, std::string& app,
                    std::string& rest) {
  rest = url;
  size_t n = scheme_length(url);
  if (n == 0) return false;
  rest.erase(0, n);
  size_t pos = rest.find('/');
  if (pos == std::string::npos) return false;
  host = rest.substr(0, pos);
  rest.erase(0, pos + 1);
  pos = rest.find('/');
  if (pos == std::string::npos) return false;
  app = rest.substr(0, pos);
  rest.erase(0, pos + 1);
  return true;
}

void parse_rtmp_param(std::string& name, std::string& params) {
  size_t pos = name.find('?');
  if (pos == std::string::npos) return;
  params = name.substr(pos + 1);
  name.erase(pos);
}
