#include "protocol_text/body_framing.h"

namespace {

// Digits enough for any length a limit here can allow, and far from overflowing a size_t.
constexpr size_t kMaxLengthDigits = 18;

// A value without the blanks and tabs around it, as HTTP reads a field value: a parser that keeps
// them (RTSP keeps trailing ones) frames the body as HTTP does all the same.
std::string without_ows(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

}  // namespace

bool header_name_is(const std::string& name, const char* lower) {
  size_t i = 0;
  for (; i < name.size() && lower[i]; ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return i == name.size() && lower[i] == '\0';
}

bool BodyFraming::take(const std::string& name, const std::string& raw) {
  if (fault_ != FramingFault::kNone) return false;
  const bool te = header_name_is(name, "transfer-encoding");
  if (!te && !header_name_is(name, "content-length")) return true;
  const std::string value = without_ows(raw);
  if (te) {
    if (chunked_ || !header_name_is(value, "chunked"))
      return refuse(FramingFault::kTransferEncoding, value);
    chunked_ = true;
  } else {
    size_t n = 0;
    bool ok = !value.empty() && value.size() <= kMaxLengthDigits;
    for (char c : value) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (!ok || (have_length_ && n != length_)) return refuse(FramingFault::kContentLength, value);
    have_length_ = true;
    length_ = n;
  }
  return true;
}

bool BodyFraming::finish(bool request) {
  if (fault_ != FramingFault::kNone) return false;
  if (chunked_ && have_length_ && request) return refuse(FramingFault::kBoth, std::string());
  if (chunked_) {
    kind_ = Kind::kChunked;
    length_ = 0;
    return true;
  }
  if (have_length_) {
    if (length_ > max_body_) return refuse(FramingFault::kTooLarge, std::to_string(length_));
    kind_ = Kind::kLength;
  }
  return true;
}

int BodyFraming::status() const {
  switch (fault_) {
    case FramingFault::kNone:
      return 0;
    case FramingFault::kTooLarge:
      return 413;
    default:
      return 400;
  }
}

int chunked_failure_status(ChunkedError e) {
  switch (e) {
    case ChunkedError::kBodyTooLarge:
    case ChunkedError::kFramingTooLarge:
      return 413;
    case ChunkedError::kTrailerTooLarge:
      return 431;
    default:
      return 400;
  }
}
