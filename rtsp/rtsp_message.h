#pragma once
// One RTSP/1.0 message: the request or status line, the header lines in the order they came, the
// body, and the serialiser every reply of the server goes through. Plain text handling over
// strings: no socket and no state outside the object, so messages can be built and read in tests
// and under a fuzzer. The per-connection reassembler that cuts a byte stream into messages and
// interleaved frames is in rtsp/rtsp_parse.h.
#include <deque>
#include <string>

class RTSPSession;

// The end of every line of an RTSP message head.
constexpr char kCrLf[] = "\r\n";

// One key/value pair: a header, a URL parameter, or a named part of the first line.
struct _tagRtspPair {
  std::string key;
  std::string value;
};

class RTSPPackage {
 public:
  RTSPPackage();
  virtual ~RTSPPackage();

  // Parses a header block (the first line, the header lines, and the blank line that ends them).
  bool parseHDR(std::string block);
  // Parses a request line or a status line into the first-line pairs.
  bool parseFirstLine(std::string& line);

  void setPackType(bool request) { m_request = request; }
  void setMethod(const std::string& method) { m_method.value = method; }
  void setProtocol(const std::string& protocol) { m_protocol.value = protocol; }
  void setVersion(const std::string& version) { m_version.value = version; }
  // Stores the percent-decoded URL without its query and reads the query into the parameters.
  void setUrl(const std::string& url);
  void setStatusCode(const std::string& code) { m_status.value = code; }
  void setStatusDes(const std::string& text) { m_statusDes.value = text; }
  void setBody(const std::string& body) { m_body = body; }
  void setChunk(const std::string& chunk) { m_chunks.push_back(chunk); }
  // Appends one header; an existing header of the same name stays.
  void setUnknown(const std::string& name, const std::string& value);

  // The message without its body: the first line, and unless `first_line_only` the headers and
  // the blank line. CR and LF inside a field are left out, so a value echoed from a request
  // (CSeq, Session) can never split a reply into extra lines.
  std::string toString(bool first_line_only) const;

  // Value of the first header whose name matches ignoring ASCII case; empty when none does.
  std::string getValue(const std::string& name) const;
  // The URL; with `with_query` followed by "?" and the decoded parameters joined by "&".
  std::string getUrl(bool with_query) const;
  std::string getBody() const { return m_body; }
  const std::string& body() const { return m_body; }
  std::string getMethod() const { return m_method.value; }
  std::string getProtocol() const { return m_protocol.value; }
  std::string getVersion() const { return m_version.value; }
  std::string getStatusCode() const { return m_status.value; }
  std::string getStatusDes() const { return m_statusDes.value; }
  // Value of the first URL parameter whose key equals `key` exactly; empty when none does.
  std::string getUrlParam(const std::string& key) const;
  // True when "key=value" of some URL parameter equals `text` ignoring ASCII case.
  bool hasParam(const std::string& text) const;
  // True when the URL without its query still holds a '?'.
  bool hasUrlParam() const;
  const std::deque<_tagRtspPair>& headers() const { return m_headers; }
  const std::deque<_tagRtspPair>& params() const { return m_params; }
  const std::deque<std::string>& chunks() const { return m_chunks; }

  // Kept for the session interface; a message sends nothing by itself.
  int Send(long) { return 1; }
  void dump() {}

  bool isRequest() const { return m_request; }
  bool isMethod(const std::string& method) const { return m_method.value == method; }
  bool isOptions() const { return isMethod("OPTIONS"); }
  bool isAnnounce() const { return isMethod("ANNOUNCE"); }
  bool isDescription() const { return isMethod("DESCRIBE"); }
  bool isSetup() const { return isMethod("SETUP"); }
  bool isRecord() const { return isMethod("RECORD"); }
  bool isPlay() const { return isMethod("PLAY"); }
  bool isGetParaMeter() const { return isMethod("GET_PARAMETER"); }
  bool isPause() const { return isMethod("PAUSE"); }
  bool isTeardown() const { return isMethod("TEARDOWN"); }

 protected:
  bool m_request = true;
  _tagRtspPair m_method{"method", ""};
  _tagRtspPair m_protocol{"protocol", ""};
  _tagRtspPair m_version{"version", ""};
  _tagRtspPair m_url{"url", ""};
  std::deque<_tagRtspPair> m_params;
  _tagRtspPair m_status{"status", ""};
  _tagRtspPair m_statusDes{"status des", ""};
  std::deque<_tagRtspPair> m_headers;
  std::string m_body;
  std::deque<std::string> m_chunks;
};

// A reply, built for the session it answers.
class RTSPResponse : public RTSPPackage {
 public:
  explicit RTSPResponse(RTSPSession* session) : m_session(session) { m_request = false; }
  RTSPSession* session() const { return m_session; }

  // Method hooks of the session interface; nothing calls them.
  int processGet(RTSPPackage*) { return 1; }
  int processPut(RTSPPackage*) { return 0; }
  int processPost(RTSPPackage*) { return 1; }
  int processHead(RTSPPackage*) { return 0; }
  int processDelete(RTSPPackage*) { return 1; }
  int process(RTSPPackage*) { return 0; }

 private:
  RTSPSession* m_session;
};

// A request built by this side; the running server never makes one.
class RTSPRequest : public RTSPPackage {
 public:
  std::string getRequestContent() const { return m_content; }
  int echoResponse(RTSPPackage*) { return 0; }

 private:
  std::string m_content;
};
