#pragma once
// How the body of an HTTP/1.x or RTSP/1.0 message is delimited, read from its headers, and the
// status that tells a client why its framing was refused. One rule for both protocols' parsers
// (http/http_parse.h, rtsp/rtsp_parse.h), over header names and values only: names compared
// without ASCII case, "chunked" too, a length in decimal digits only. Each parser keeps its own
// limits and words its own diagnostics.
//
// Refused, with 400: a Transfer-Encoding other than one "chunked" (a body in any other coding
// cannot be delimited, and guessing would read the next request out of its bytes), a
// Content-Length that is not a decimal number or several that disagree, and a request that has
// both (whichever we picked, a proxy in front may have picked the other and read the rest as the
// next request). Refused with 413: a length above the parser's largest body.
#include <cstddef>
#include <string>

#include "protocol_text/chunked_body.h"

// Why a message's framing headers were refused.
enum class FramingFault {
  kNone,
  kTransferEncoding,  // not "chunked", or given twice
  kContentLength,     // not decimal digits, or two that disagree
  kBoth,              // a request with Transfer-Encoding and Content-Length
  kTooLarge,          // Content-Length above max_body
};

class BodyFraming {
 public:
  enum class Kind {
    kNone,     // neither header
    kLength,   // Content-Length: length()
    kChunked,  // chunked (a response's wins over its Content-Length)
  };

  explicit BodyFraming(size_t max_body) : max_body_(max_body) {}

  // Takes one header (its value read without the blanks around it); other names are passed over.
  // False once the headers are refused.
  bool take(const std::string& name, const std::string& value);
  // After the last header of a request (`request`) or a response: false when refused.
  bool finish(bool request);

  Kind kind() const { return kind_; }
  // The body's length for kLength, else 0.
  size_t length() const { return length_; }
  FramingFault fault() const { return fault_; }
  // The value at fault, for the diagnostic.
  const std::string& fault_value() const { return fault_value_; }
  // The status telling the client why: 400 or 413 (0 when nothing was refused).
  int status() const;

 private:
  bool refuse(FramingFault f, const std::string& value) {
    fault_ = f;
    fault_value_ = value;
    return false;
  }

  size_t max_body_;
  Kind kind_ = Kind::kNone;
  bool chunked_ = false;
  bool have_length_ = false;
  size_t length_ = 0;
  FramingFault fault_ = FramingFault::kNone;
  std::string fault_value_;
};

// True when `name` equals `lower` ignoring ASCII case; `lower` is written in lower case.
bool header_name_is(const std::string& name, const char* lower);

// The status telling a client why its chunked body was refused: 413 for a body or its framing
// past the limits, 431 for a trailer too large, 400 for the rest.
int chunked_failure_status(ChunkedError e);
