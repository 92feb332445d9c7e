/*
 * Cuts HTTP/1.x messages out of a byte stream that arrives in pieces. put_data appends to buffer
 * and runs parse_one, a loop over stage_: in the Header stage the head is found and parsed and
 * start_body picks the framing, then the Length, Chunked or UntilClose stage collects the body
 * until complete moves the message to ready. pos_ marks the first unconsumed byte and scanned_ the
 * point where the next search for the end of the head resumes; both move back whenever consumed
 * bytes are erased. While a message waits in ready, no other is parsed; the caller takes it with
 * get_packet, and the next put_data (even one with no bytes) parses on.
 */
#include "http/http_parse.h"

#include <new>

#include "protocol_text/body_framing.h"
#include "stream_model/http_utils.h"
#include "runtime/diag.h"
#include "protocol_text/head_lines.h"
#include "runtime/result_code.h"
#include "runtime/str_utils.h"

namespace {

// Consumed bytes are dropped from the front of the buffer once there are this many of them and
// they make up at least half of it, so a long pipeline does not move its tail once per message.
constexpr size_t kCompactAt = 4096;

// A response with one of these codes never has a body, whatever its headers say.
bool status_without_body(const std::string& code) {
  // "100" and "101" match through the first test; an empty code never matches.
  return (!code.empty() && code[0] == '1') || code == "204" || code == "304";
}

}  // namespace

CHttpParse::CHttpParse() : current(nullptr) {}

// The parser owns the message in progress and every message not yet taken through get_packet.
CHttpParse::~CHttpParse() {
  delete current;
  for (CHttpPackage* p : ready) delete p;
}

int CHttpParse::put_data(const char* bytes, int len) {
  if (failed_) return failed_;
  // A negative length is refused and recorded through fail, so later calls also return the
  // failure.
  if (len < 0) return fail(RC_DATA_FORMAT);
  // A null or empty piece appends nothing, but parsing still runs, so put_data(nullptr, 0) after
  // get_packet parses bytes already buffered.
  if (bytes != nullptr && len > 0) {
    try {
      buffer.append(bytes, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      diag("CHttpParse::put_data(%p) --- not enought memory(%d bytes)", (void*)this, len);
      return fail(RC_NO_MEMORY);
    }
  }
  // While a message waits, new bytes only pile up, and there may be at most kMaxPending of them.
  if (!ready.empty()) {
    if (avail() > kMaxPending) {
      diag("CHttpParse::put_data(%p) --- too much data behind a waiting message(%zu bytes)",
           (void*)this, avail());
      return fail(RC_DATA_FORMAT);
    }
    return 0;
  }
  return parse_one();
}

int CHttpParse::parse_one() {
  while (ready.empty()) {
    // Example: with pos_ 5000 and a buffer of 8000 bytes the front is erased (5000 * 2 >= 8000);
    // with a buffer of 12000 it stays. scanned_ moves back by the same amount.
    if (pos_ >= kCompactAt && pos_ * 2 >= buffer.size()) {
      buffer.erase(0, pos_);
      scanned_ = scanned_ > pos_ ? scanned_ - pos_ : 0;
      pos_ = 0;
    }
    int rc = 0;
    switch (stage_) {
      case Stage::Header:
        rc = parse_header();
        if (rc == 0) rc = start_body();
        break;
      case Stage::Length:
        // A dropped body is skipped instead of stored; the message completes only once need_
        // reaches 0.
        if (dropping_body()) {
          drop_body_bytes();
          if (need_ > 0) return RC_BUSY;
          complete();
          break;
        }
        // The body is taken only when all of it is here. The shortfall is logged once per message,
        // because complete resets short_logged_.
        if (avail() < need_) {
          if (!short_logged_) {
            short_logged_ = true;
            diag("CHttpParse::put_data(%p) --- not full package(%zu of %zu body bytes)",
                 (void*)this, avail(), need_);
          }
          return RC_BUSY;
        }
        // Example: Content-Length 10 with 25 bytes available copies 10 and moves pos_ by 10, and
        // the other 15 bytes are left for the next message.
        current->set_body(buffer.substr(pos_, need_));
        pos_ += need_;
        complete();
        break;
      case Stage::Chunked:
        rc = take_chunks();
        break;
      case Stage::UntilClose:
        // Nothing is consumed here: the body stays buffered until finish, and more than kMaxBody
        // bytes fail with 413.
        if (avail() > kMaxBody) {
          diag("CHttpParse::put_data(%p) --- http body too large(%zu bytes)", (void*)this, avail());
          return fail(RC_DATA_FORMAT, 413);
        }
        return RC_BUSY;
    }
    if (rc != 0) return rc;
  }
  return 0;
}

int CHttpParse::parse_header() {
  // Empty lines in front of a request line are skipped (RFC 7230 3.5): some clients send a CRLF
  // after a POST body.
  for (;;) {
    // Each leading bare LF or CRLF is consumed.
    if (avail() >= 1 && buffer[pos_] == '\n') {
      pos_ += 1;
    } else if (avail() >= 2 && buffer[pos_] == '\r' && buffer[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      break;
    }
  }
  // scanned_ never lags behind pos_, so the search below never rescans skipped blank lines.
  if (scanned_ < pos_) scanned_ = pos_;
  // The first line alone: a target too long is told apart from a header block too large.
  const size_t lineEnd = buffer.find('\n', pos_);
  // The first line is measured before the whole head, so an over-long target gives 414 rather than
  // 431. With no LF yet, everything available counts, so a line already too long fails without
  // waiting.
  const size_t lineLen = (lineEnd == std::string::npos) ? avail() : lineEnd - pos_;
  if (lineLen > kMaxRequestLine) {
    diag("CHttpParse::put_data(%p) --- http request line too long(%zu bytes)", (void*)this,
         lineLen);
    return fail(RC_DATA_FORMAT, 414);
  }
  // The search starts at scanned_, so bytes already searched on earlier calls are not searched
  // again.
  const size_t end = find_head_end(buffer, scanned_, LineEnds::kLfOrCrLf);
  // blockLen runs from pos_ to end, the whole head that parse_hdr reads, so pos_ later moves by
  // all of it; with no end yet, all available bytes count against kMaxHeaderBlock.
  const size_t blockLen = (end == std::string::npos) ? avail() : end - pos_;
  if (blockLen > kMaxHeaderBlock) {
    diag("CHttpParse::put_data(%p) --- http header too large(%zu bytes)", (void*)this, blockLen);
    return fail(RC_DATA_FORMAT, 431);
  }
  if (end == std::string::npos) {
    scanned_ = head_search_resume(buffer, pos_, LineEnds::kLfOrCrLf);
    return RC_BUSY;
  }
  // A message is created only once the whole head is here; if the head is refused, it stays in
  // current and the destructor frees it.
  current = safe_new<CHttpPackage>();
  if (current == nullptr) {
    diag("CHttpParse::put_data(%p) --- not enought memory(%s)", (void*)this,
         loggable_excerpt(buffer.substr(pos_, blockLen)).c_str());
    return fail(RC_NO_MEMORY);
  }
  const std::string block = buffer.substr(pos_, blockLen);
  if (!current->parse_hdr(block)) {
    diag("CHttpParse::put_data(%p) --- bad http header(%s)", (void*)this,
         loggable_excerpt(block).c_str());
    return fail(RC_DATA_FORMAT);
  }
  pos_ += blockLen;
  scanned_ = pos_;
  return 0;
}

int CHttpParse::start_body() {
  BodyFraming framing(kMaxBody);
  int hosts = 0;
  for (const _tagHeadValue& h : current->get_headers()) {
    // Two Hosts name two servers: whichever we picked, a proxy in front may have picked the
    // other.
    if (header_name_is(h.name, "host") && ++hosts > 1 && current->is_request()) {
      diag("CHttpParse::put_data(%p) --- more than one host header", (void*)this);
      return fail(RC_DATA_FORMAT);
    }
    // Feeding stops at the first header that take refuses; finish then reports the fault.
    if (!framing.take(h.name, h.value)) break;
  }
  if (!framing.finish(current->is_request())) {
    const std::string value = loggable_excerpt(framing.fault_value());
    switch (framing.fault()) {
      case FramingFault::kTransferEncoding:
        diag("CHttpParse::put_data(%p) --- unsupported transfer encoding(%s)", (void*)this,
             value.c_str());
        break;
      case FramingFault::kContentLength:
        diag("CHttpParse::put_data(%p) --- bad content length(%s)", (void*)this, value.c_str());
        break;
      case FramingFault::kBoth:
        diag("CHttpParse::put_data(%p) --- both transfer encoding and content length",
             (void*)this);
        break;
      default:
        diag("CHttpParse::put_data(%p) --- http body too large(%s bytes)", (void*)this,
             value.c_str());
        break;
    }
    // The failure carries the HTTP status that framing chose.
    return fail(RC_DATA_FORMAT, framing.status());
  }
  const bool haveTe = framing.kind() == BodyFraming::Kind::kChunked;
  const bool haveLength = framing.kind() == BodyFraming::Kind::kLength;
  const size_t length = framing.length();
  if (haveTe) {  // a response's chunked framing wins over any Content-Length
    chunked_.reset();
    stage_ = Stage::Chunked;
    return 0;
  }
  if (haveLength) {
    // Content-Length 0 completes at once, without entering the Length stage.
    if (length == 0) {
      complete();
      return 0;
    }
    need_ = length;
    stage_ = Stage::Length;
    return 0;
  }
  // A response with neither header runs until the connection closes (finish); a request has no
  // body.
  if (!current->is_request() && !status_without_body(current->get_statusCode())) {
    stage_ = Stage::UntilClose;
    return 0;
  }
  complete();
  return 0;
}

int CHttpParse::take_chunks() {
  for (;;) {
    size_t used = 0;
    const char* data = nullptr;
    size_t size = 0;
    const ChunkedDecoder::Step step =
        chunked_.next(buffer.data() + pos_, avail(), used, data, size);
    // The chunk data is copied into the message before pos_ moves past it.
    if (step == ChunkedDecoder::Step::kData && !dropping_body()) current->set_chunk(data, size);
    pos_ += used;
    switch (step) {
      case ChunkedDecoder::Step::kData:
        continue;
      case ChunkedDecoder::Step::kDone:
        complete();
        return 0;
      case ChunkedDecoder::Step::kMore:
        // Only when no byte is left unparsed is the buffer emptied; otherwise the partial chunk
        // line stays.
        if (avail() == 0) {
          // Nothing unparsed is left: the buffer is emptied now rather than at the next compaction.
          buffer.clear();
          pos_ = scanned_ = 0;
        }
        return RC_BUSY;
      case ChunkedDecoder::Step::kError:
        break;
    }
    return chunk_failure();
  }
}

int CHttpParse::chunk_failure() {
  // The bytes at fault are at the front of what is left.
  const std::string at = loggable_excerpt(buffer.substr(pos_, 32));
  switch (chunked_.error()) {
    case ChunkedError::kEmptySizeLine:
      diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed1(%s)", (void*)this,
           at.c_str());
      break;
    case ChunkedError::kFramingTooLarge:
      diag("CHttpParse::put_data(%p) --- http chunked framing too large(%zu chunks, %zu bytes)",
           (void*)this, chunked_.chunks(), chunked_.framing_bytes());
      break;
    case ChunkedError::kTrailerTooLarge:
      diag("CHttpParse::put_data(%p) --- http trailer too large", (void*)this);
      break;
    case ChunkedError::kNoDataEnd:
    case ChunkedError::kBadTrailer:
      diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed3(%s)", (void*)this,
           at.c_str());
      break;
    default:
      diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed2(%s)", (void*)this,
           at.c_str());
      break;
  }
  return fail(RC_DATA_FORMAT, chunked_failure_status(chunked_.error()));
}

// Consumed bytes are erased so the next message starts at offset 0, and every per-message field
// goes back to its start.
void CHttpParse::complete() {
  ready.push_back(current);
  current = nullptr;
  stage_ = Stage::Header;
  need_ = 0;
  short_logged_ = false;
  buffer.erase(0, pos_);
  pos_ = 0;
  scanned_ = 0;
}

// Returns 0 when a message is ready or an UntilClose body has just ended, and RC_BUSY when the
// stream ended cleanly between messages. A partial head or body fails.
int CHttpParse::finish() {
  if (failed_) return failed_;
  if (!ready.empty()) return 0;
  if (current != nullptr && stage_ == Stage::UntilClose) {
    // Everything left in the buffer is the body of a response read until the connection closed.
    current->set_body(buffer.substr(pos_));
    pos_ = buffer.size();
    complete();
    return 0;
  }
  if (current != nullptr || avail() > 0) {
    diag("CHttpParse::put_data(%p) --- stream ended inside a message(%s)", (void*)this,
         loggable_excerpt(buffer.substr(pos_, 64)).c_str());
    return fail(RC_DATA_FORMAT);
  }
  return RC_BUSY;
}

// The caller owns the message returned and must delete it.
CHttpPackage* CHttpParse::get_packet() {
  if (ready.empty()) return nullptr;
  CHttpPackage* p = ready.front();
  ready.pop_front();
  return p;
}

// Returns the bytes after the last consumed one and empties the buffer along with both positions.
std::string CHttpParse::take_buffer() {
  std::string out = buffer.substr(pos_);
  buffer.clear();
  pos_ = 0;
  scanned_ = 0;
  return out;
}

// Returns false only when there is no '?'; results are appended to out, which is not cleared
// first. Empty pieces from "&&" or a trailing '&' are skipped, and a piece without '=' becomes a
// key with an empty value: "?a=1&&b" gives a=1 and b="". Pieces are cut before decoding, so "%26"
// stays inside its value.
bool CHttpParse::get_urlParam(const std::string& target, std::list<_tagHeadValue>& out) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return false;
  size_t start = q + 1;
  for (;;) {
    const size_t amp = target.find('&', start);
    const size_t end = (amp == std::string::npos) ? target.size() : amp;
    if (end > start) {
      const std::string piece = target.substr(start, end - start);
      std::string key, value;
      if (!split_pair(piece, "=", key, value)) key = piece;
      out.emplace_back(HTTPUtils::decode_url(key), HTTPUtils::decode_url(value));
    }
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return true;
}
