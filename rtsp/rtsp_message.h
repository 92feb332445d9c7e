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

  void setPackType(bool request) { request_ = request; }
  void setMethod(const std::string& method) { method_.value = method; }
  void setProtocol(const std::string& protocol) { protocol_.value = protocol; }
  void setVersion(const std::string& version) { version_.value = version; }
  // Stores the percent-decoded URL without its query and reads the query into the parameters.
  void setUrl(const std::string& url);
  void setStatusCode(const std::string& code) { status_.value = code; }
  void setStatusDes(const std::string& text) { status_des_.value = text; }
  void setBody(const std::string& body) { body_ = body; }
  // A chunk of a chunked body joins the body: one buffer, whatever the number of chunks.
  void addChunk(const char* data, size_t size) { body_.append(data, size); }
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
  std::string getBody() const { return body_; }
  const std::string& body() const { return body_; }
  std::string getMethod() const { return method_.value; }
  std::string getProtocol() const { return protocol_.value; }
  std::string getVersion() const { return version_.value; }
  std::string getStatusCode() const { return status_.value; }
  std::string getStatusDes() const { return status_des_.value; }
  // What follows the last '/' of the query: the track a client named by joining the control to
  // the whole URL it asked for, query and all ("rtsp://host/live/x?key=v/streamid=0", as ffmpeg
  // and VLC do). Empty when the query as sent holds no '/'.
  const std::string& controlAfterQuery() const { return control_after_query_; }
  const std::deque<_tagRtspPair>& headers() const { return headers_; }
  const std::deque<_tagRtspPair>& params() const { return params_; }

  // Kept for the session interface; a message sends nothing by itself.
  int Send(long) { return 1; }
  void dump() {}

  bool isRequest() const { return request_; }
  bool isMethod(const std::string& method) const { return method_.value == method; }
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
  bool request_ = true;
  _tagRtspPair method_{"method", ""};
  _tagRtspPair protocol_{"protocol", ""};
  _tagRtspPair version_{"version", ""};
  _tagRtspPair url_{"url", ""};
  std::deque<_tagRtspPair> params_;
  std::string control_after_query_;
  _tagRtspPair status_{"status", ""};
  _tagRtspPair status_des_{"status des", ""};
  std::deque<_tagRtspPair> headers_;
  std::string body_;
};

// A reply, built for the session it answers.
class RTSPResponse : public RTSPPackage {
 public:
  explicit RTSPResponse(RTSPSession* session) : session_(session) { request_ = false; }
  RTSPSession* session() const { return session_; }

  // Method hooks of the session interface; nothing calls them.
  int processGet(RTSPPackage*) { return 1; }
  int processPut(RTSPPackage*) { return 0; }
  int processPost(RTSPPackage*) { return 1; }
  int processHead(RTSPPackage*) { return 0; }
  int processDelete(RTSPPackage*) { return 1; }
  int process(RTSPPackage*) { return 0; }

 private:
  RTSPSession* session_;
};

// A request built by this side; the running server never makes one.
class RTSPRequest : public RTSPPackage {
 public:
  std::string getRequestContent() const { return content_; }
  int echoResponse(RTSPPackage*) { return 0; }

 private:
  std::string content_;
};
