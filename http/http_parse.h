#pragma once
// The incremental HTTP/1.x stream parser of one connection (or of one outbound client's reply).
// Received bytes go in with put_data, whole messages come out with get_packet, oldest first.
//
// Messages are cut out one at a time: put_data stops as soon as one message is complete and keeps
// every later byte unparsed. The owner takes that message, acts on it, and calls put_data(nullptr,
// 0) to have the next one cut from the bytes already received, until the result is no longer 0. So
// every pipelined request is answered in order, and after a request that switches the connection
// to another protocol (a WebSocket upgrade) the bytes that followed it are still raw and can be
// taken with take_buffer.
//
// Limits, each answered with RC_DATA_FORMAT (110), a diagnostic and the status the client is
// told before the close (failure_status): a request line above 8 KiB (414), a header block above
// 16 KiB (431), a body above 64 KiB (Content-Length or all chunks together) (413), a chunked body
// whose framing (size lines, extensions, CRLFs, trailer) passes 16 KiB or that is cut into more
// than 1024 chunks, the last one included (413), a trailer above 16 KiB (431), a chunk size that
// is not plain hex or whose line passes 1 KiB, a chunk not followed by CRLF, a bare CR or LF in a
// size or trailer line, a Content-Length that is not a decimal number (or several that disagree),
// a Transfer-Encoding other than chunked, a request with both Transfer-Encoding and
// Content-Length, and a request with more than one Host header (400). The body's framing is the
// rule RTSP shares (protocol_text/body_framing.h). Lines of the head may end in
// a bare LF as well as in CRLF (protocol_text/head_lines.h); the chunked framing takes CRLF only
// (protocol_text/chunked_body.h). After 110 or 1005 the parser stays failed and gives the same code on
// every later call.
#include <cstddef>
#include <deque>
#include <list>
#include <string>

#include "http/http_package.h"
#include "protocol_text/chunked_body.h"

class CHttpParse {
 public:
  static constexpr size_t kMaxHeaderBlock = 16 * 1024;
  static constexpr size_t kMaxBody = 64 * 1024;
  // A chunk-size line with its extensions.
  static constexpr size_t kMaxChunkLine = 1024;
  // What a chunked body may spend on framing beside its data, and how many chunks it may have: a
  // body sent a byte per chunk would otherwise cost many times its size in time and wire bytes.
  static constexpr size_t kMaxChunkFraming = 16 * 1024;
  static constexpr size_t kMaxChunks = 1024;
  // The request line (method, target, version).
  static constexpr size_t kMaxRequestLine = 8 * 1024;
  // Raw bytes kept while a complete message waits to be taken; an owner that takes its messages
  // never comes near it.
  static constexpr size_t kMaxPending = kMaxHeaderBlock + kMaxBody + 16 * 1024;

  CHttpParse();
  virtual ~CHttpParse();
  CHttpParse(const CHttpParse&) = delete;
  CHttpParse& operator=(const CHttpParse&) = delete;

  // Appends len bytes (none for a null pointer or 0) and, unless a message is already waiting,
  // parses on until one is complete. 0: a message waits in get_packet; 2022 (RC_BUSY): more bytes
  // are needed; 110: malformed or over a limit; 1005: no memory.
  int put_data(const char* bytes, int len);
  // The peer has closed its side. A response framed by the close (neither Content-Length nor
  // chunked) is complete now with what arrived: 0 when a message waits, 110 when the stream ended
  // inside a message, 2022 when nothing at all was pending.
  int finish();

  // A request's body is counted off as it arrives and dropped, never held (get_body is then
  // empty): for a server none of whose routes reads a body, which then costs nothing to hold
  // whoever sends it and however slowly. Its limits and framing checks stay as they are.
  void drop_request_bodies() { drop_bodies_ = true; }

  // After a failure, the HTTP status that says why: 400, 413, 414 or 431 (400 for any other).
  int failure_status() const { return failed_status_; }

  // Number of complete messages waiting (0 or 1 for an owner that follows the order above).
  size_t get_packCount() const { return ready.size(); }
  // Removes and returns the oldest complete message; null when none. The caller deletes it.
  CHttpPackage* get_packet();
  // Copy of the received bytes not cut into a message yet (for a diagnostic).
  std::string get_buffer() const { return buffer.substr(pos_); }
  // Moves out the received bytes not cut into a message yet; the parser is then empty.
  std::string take_buffer();
  // True while bytes of a message that is not complete yet are held (a request still arriving).
  bool has_partial() const { return ready.empty() && (current != nullptr || avail() > 0); }

  // Appends the query parameters of a request target (everything after its first '?') to out:
  // pieces cut at '&', each split at its first '=', key and value percent-decoded once. A piece
  // without '=' is a key with an empty value; empty pieces are skipped. False, with out untouched,
  // when the target has no '?'.
  static bool get_urlParam(const std::string& target, std::list<_tagHeadValue>& out);

 private:
  enum class Stage { Header, Length, Chunked, UntilClose };

  int parse_one();
  int parse_header();
  int start_body();
  int take_chunks();
  int chunk_failure();
  int fail(int code, int status = 400) {
    failed_ = code;
    failed_status_ = status;
    return code;
  }
  void complete();
  bool dropping_body() const { return drop_bodies_ && current != nullptr && current->is_request(); }
  // Consumes what has arrived of the body bytes still to come (need_).
  void drop_body_bytes() {
    const size_t n = avail() < need_ ? avail() : need_;
    pos_ += n;
    need_ -= n;
    if (avail() == 0) {
      // Nothing unparsed is left: the buffer is emptied now rather than at the next compaction.
      buffer.clear();
      pos_ = scanned_ = 0;
    }
  }
  size_t avail() const { return buffer.size() - pos_; }

  CHttpPackage* current;            // header parsed, body awaited; null between messages
  std::string buffer;               // received bytes; those before pos are consumed
  std::deque<CHttpPackage*> ready;  // complete messages, oldest first

  size_t pos_ = 0;
  size_t scanned_ = 0;  // where the next search for the header end starts
  Stage stage_ = Stage::Header;
  size_t need_ = 0;  // Content-Length still to come
  ChunkedDecoder chunked_{{kMaxBody, kMaxChunkLine, kMaxChunkFraming, kMaxChunks, kMaxHeaderBlock}};
  bool short_logged_ = false;  // "not full package" printed for the current message
  bool drop_bodies_ = false;
  int failed_ = 0;
  int failed_status_ = 0;
};
