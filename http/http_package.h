#pragma once
// One HTTP/1.x message as a plain value: the request a connection received, the reply an outbound
// client read, or a message we build (responses through the three builders, outbound requests
// through the setters). The header-block reader and the writer live here; the stream parser that
// cuts messages out of received bytes is CHttpParse (http_parse.h). No I/O happens in this file.
//
// Every text that ends up in a head (first line or header) is refused with RC_DATA_FORMAT (110)
// when it holds CR, LF or NUL, so nothing a peer sent (an echoed Origin, say) can add a header or
// split a response. The reader refuses the same bytes in received header values.
#include <list>
#include <string>

// A name and a value: a header, a query parameter, or a labelled first-line field.
struct _tagHeadValue {
  _tagHeadValue() = default;
  _tagHeadValue(const std::string& n, const std::string& v) : name(n), value(v) {}

  std::string name;
  std::string value;
};

class CHttpPackage {
 public:
  CHttpPackage();
  virtual ~CHttpPackage();

  // True when the text may stand in a head: no CR, LF or NUL.
  static bool is_head_text(const std::string& text);
  // True for a non-empty RFC 7230 token (header names and methods).
  static bool is_token(const std::string& text);

  // --- Setters. Those returning int give 0, or 110 with nothing changed when the text could
  // break the head (see is_head_text; method, version and status code may hold no blank either;
  // a header name must be a token).
  void set_packType(bool request) { packType = request; }
  int set_method(const std::string& text);
  int set_version(const std::string& text);
  // Splits a request target (as sent on the wire, percent-encoded) at its first '?': the path and
  // each query key and value are percent-decoded exactly once. Pieces of the query are cut at '&'
  // before decoding, so an encoded "%26" or "%3D" stays inside its value.
  void set_url(const std::string& target);
  int set_statusCode(const std::string& text);
  int set_statusDes(const std::string& text);
  // Appends one header; a name already present gives a second entry.
  int set_unknown(const std::string& name, const std::string& value);
  void set_body(const std::string& text) { body = text; }
  // Appends the data of one chunk of a chunked body: the body is one buffer however it was cut.
  void set_chunk(const std::string& text) { body += text; }
  void set_chunk(const char* data, size_t len) { body.append(data, len); }

  // --- Readers.
  std::string get_method() const { return method.value; }
  std::string get_version() const { return version.value; }
  std::string get_protocol() const { return protocol.value; }
  std::string get_statusCode() const { return statusCode.value; }
  std::string get_statusDes() const { return statusDes.value; }
  std::string get_body() const { return body; }
  // The body whatever its framing (the chunks of a chunked body joined).
  std::string get_content() const { return body; }
  // false: the decoded path; true: the path, then '?' and the decoded parameters as key=value
  // joined by '&' (a display form: it is not encoded again).
  std::string get_url(bool withQuery) const;
  // The request target as the writer puts it on the wire: the path, then '?' and the parameters,
  // every part percent-encoded again (what an outbound request forwarding this one should send).
  std::string get_target() const;
  const std::list<_tagHeadValue>& get_params() const { return params; }
  const std::list<_tagHeadValue>& get_headers() const { return headers; }
  // The value of the first header with this name, compared without ASCII case; "" when none.
  std::string get_value(const std::string& name) const;
  // True when some header of this name lists token among its comma-separated elements
  // (case-insensitive), as for "Connection: keep-alive, Upgrade".
  bool has_token(const std::string& name, const std::string& token) const;
  // The value of the first query parameter whose key equals name exactly; "" when none.
  std::string get_param(const std::string& name) const;
  // True when some query parameter written "key=value" equals text without ASCII case.
  bool has_param(const std::string& text) const;

  bool is_request() const { return packType; }
  bool is_method(const std::string& text) const { return method.value == text; }
  bool is_get() const { return is_method("GET"); }
  bool is_head() const { return is_method("HEAD"); }
  bool is_post() const { return is_method("POST"); }
  bool is_put() const { return is_method("PUT"); }
  bool is_delete() const { return is_method("DELETE"); }
  bool is_options() const { return is_method("OPTIONS"); }
  bool is_trace() const { return is_method("TRACE"); }
  bool is_link() const { return is_method("LINK"); }
  bool is_unlink() const { return is_method("UNLINK"); }
  // An RFC 6455 upgrade request: "Upgrade" lists "websocket" and "Connection" lists "Upgrade",
  // both without case, so Firefox's "Connection: keep-alive, Upgrade" qualifies.
  bool is_websocket() const;
  // Whether the connection stays open after this message: HTTP/1.1 unless "Connection" lists
  // "close"; HTTP/1.0 only when it lists "keep-alive".
  bool keep_alive() const;
  bool is_http10() const { return version.value == "HTTP/1.0"; }

  // The head: first line, headers in order ("name: value"), blank line. A request's target is
  // written percent-encoded (path, keys and values), so decoded blanks or line breaks never reach
  // the wire. Nothing is added: a message that needs Content-Length carries it in its headers.
  std::string get_header() const;

  // Reads one header block (first line to the blank line included) into this message. Lines end in
  // LF, a CR before it dropped; a CR anywhere else in a line is refused.
  bool parse_hdr(const std::string& block);
  // Reads a request line "METHOD target HTTP/1.x" or a status line "HTTP/x.y code reason".
  bool parse_firstLine(const std::string& line);

 protected:
  bool packType;                    // true: request, false: response
  _tagHeadValue method;             // "method"
  _tagHeadValue protocol;           // "protocol"
  _tagHeadValue version;            // "version", e.g. HTTP/1.1
  _tagHeadValue url;                // "url": decoded path without the query
  std::list<_tagHeadValue> params;  // decoded query parameters, in target order
  _tagHeadValue statusCode;         // "status"
  _tagHeadValue statusDes;          // "status des"
  std::list<_tagHeadValue> headers;
  std::string body;  // Content-Length body, the chunks joined, or what set_body stored
};

// An outbound request (authorisation and gateway clients).
class CHttpRequest : public CHttpPackage {
 public:
  CHttpRequest() = default;
  ~CHttpRequest() override = default;
};

// A server response. Built from the version of the request it answers, so an HTTP/1.0 client gets
// an HTTP/1.0 status line, then filled by exactly one builder. Each builder writes "Date" (GMT)
// and "Server: morvalentix" first and the cross-origin block last; it returns 0, or 110 with the
// response left empty when an argument could break the head.
class CHttpResponse : public CHttpPackage {
 public:
  // A version text that cannot stand in a status line gives "HTTP/1.1".
  explicit CHttpResponse(const std::string& requestVersion);
  ~CHttpResponse() override = default;

  // 200 OK with Content-Type and Content-Length; with contentType "chunked": Transfer-Encoding
  // chunked and Content-Type application/octet-stream (contentLength unread).
  int init_ok(const std::string& contentType, const std::string& contentLength,
              const std::string& origin);
  // code reason, "Connection: close", "Content-Length: 0".
  int init_failed(const std::string& code, const std::string& reason, const std::string& origin);
  // 101 Switching Protocols with the accept value and, when not empty, the chosen subprotocol.
  int init_websocket(const std::string& accept, const std::string& protocol,
                     const std::string& origin);

 private:
  void add_common();
  // Without an Origin: "Access-Control-Allow-Origin: *"; with one, it is echoed with credentials,
  // methods and headers allowed.
  void add_cross_origin(const std::string& origin);
};
