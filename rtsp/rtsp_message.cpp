#include "rtsp/rtsp_message.h"

#include "rtsp/rtsp_parse.h"
#include "stream_model/http_utils.h"
#include "runtime/diag.h"
#include "protocol_text/head_lines.h"
#include "runtime/str_utils.h"

namespace {

// A field of an outgoing line without CR and LF: a reply line is never split by what a peer sent.
void append_field(std::string& out, const std::string& field) {
  for (char c : field)
    if (c != '\r' && c != '\n') out.push_back(c);
}

}  // namespace

RTSPPackage::RTSPPackage() = default;
RTSPPackage::~RTSPPackage() = default;

bool RTSPPackage::parseHDR(std::string block) {
  HeadLines lines(block, LineEnds::kCrLf);
  bool first = true;
  std::string line;
  while (lines.next(line)) {
    // The blank line ends the head. A head of nothing but the blank line (a stray line end a
    // client sent) is a message without a first line.
    if (line.empty() && (!first || lines.left() == 2)) return true;
    if (first) {
      first = false;
      if (!parseFirstLine(line)) {
        diag("RTSPPackage::parseHDR(%p) --- parse first line has failed(%s)",
             static_cast<void*>(this), lines.rest().c_str());
        return false;
      }
      continue;
    }
    std::string name, value;
    if (!split_pair(line, ":", name, value)) {
      diag("RTSPPackage::parseHDR(%p) --- parse head has failed(%s)", static_cast<void*>(this),
           line.c_str());
      return false;
    }
    // Only the blanks after the colon go; trailing ones are part of the value.
    const size_t start = value.find_first_not_of(' ');
    value.erase(0, start == std::string::npos ? value.size() : start);
    setUnknown(name, value);
  }
  // A head ends in its blank line; the parser hands over nothing else.
  diag("RTSPPackage::parseHDR(%p) --- parse head has failed(%s)", static_cast<void*>(this),
       lines.rest().c_str());
  return false;
}

bool RTSPPackage::parseFirstLine(std::string& line) {
  if (line.find("RTSP") == std::string::npos) return false;
  std::string first, second, third;
  const int fields = cut_first_line(line, first, second, third);
  // What follows the first space, for the diagnostics.
  const std::string rest = fields > 1 ? line.substr(first.size() + 1) : std::string();
  const bool response = starts_with(line, "RTSP");
  if (fields < 2) {
    diag(response ? "RTSPPackage::parseFirstLine response version failed(%s)"
                  : "RTSPPackage::parseFirstLine request method failed(%s)",
         loggable_excerpt(line).c_str());
    return false;
  }
  if (fields < 3) {
    diag(response ? "RTSPPackage::parseFirstLine response status failed(%s)"
                  : "RTSPPackage::parseFirstLine request url failed(%s)",
         loggable_excerpt(rest).c_str());
    return false;
  }
  request_ = !response;
  if (response) {
    setVersion(first);
    setStatusCode(second);
    setStatusDes(third);
  } else {
    setMethod(first);
    setUrl(second);
    setVersion(third);
  }
  return true;
}

void RTSPPackage::setUrl(const std::string& url) {
  url_.value = HTTPUtils::decode_url(url);
  params_.clear();
  RTSPParse::getUrlParam(url_.value, params_);
  const size_t q = url_.value.find('?');
  if (q != std::string::npos) url_.value.erase(q);
  // Read from the URL as sent: a '/' a client percent-encoded belongs to a parameter's value.
  control_after_query_.clear();
  const size_t raw_q = url.find('?');
  const size_t slash = url.rfind('/');
  if (raw_q != std::string::npos && slash != std::string::npos && slash > raw_q)
    control_after_query_ = HTTPUtils::decode_url(url.substr(slash + 1));
}

void RTSPPackage::setUnknown(const std::string& name, const std::string& value) {
  headers_.push_back(_tagRtspPair{name, value});
}

std::string RTSPPackage::toString(bool first_line_only) const {
  std::string out;
  if (request_) {
    append_field(out, method_.value);
    out += ' ';
    append_field(out, url_.value);
    out += ' ';
    append_field(out, version_.value);
  } else {
    append_field(out, version_.value);
    out += ' ';
    append_field(out, status_.value);
    out += ' ';
    append_field(out, status_des_.value);
  }
  out += kCrLf;
  if (first_line_only) return out;
  for (const auto& h : headers_) {
    append_field(out, h.key);
    out += ": ";
    append_field(out, h.value);
    out += kCrLf;
  }
  out += kCrLf;
  return out;
}

std::string RTSPPackage::getValue(const std::string& name) const {
  std::string wanted = name;
  to_lower(wanted);
  for (const auto& h : headers_) {
    std::string key = h.key;
    if (to_lower(key) == wanted) return h.value;
  }
  return std::string();
}

std::string RTSPPackage::getUrl(bool with_query) const {
  std::string url = url_.value;
  if (!with_query || params_.empty()) return url;
  url += '?';
  for (size_t i = 0; i < params_.size(); ++i) {
    if (i) url += '&';
    url += params_[i].key + "=" + params_[i].value;
  }
  return url;
}
