#include "http/http_parse.h"

#include <new>

#include "runtime/http_utils.h"
#include "runtime/diag.h"
#include "runtime/head_lines.h"
#include "runtime/result_code.h"
#include "runtime/str_utils.h"

namespace {

// Consumed bytes are dropped from the front of the buffer once there are this many of them and
// they make up at least half of it, so a long pipeline does not move its tail once per message.
constexpr size_t kCompactAt = 4096;

bool iequals(const std::string& a, const char* b) {
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

int hex_value(char c) { return HTTPUtils::hexChar2dec(c); }

// A response with one of these codes never has a body, whatever its headers say.
bool status_without_body(const std::string& code) {
  return (!code.empty() && code[0] == '1') || code == "204" || code == "304";
}

}  // namespace

CHttpParse::CHttpParse() : current(nullptr) {}

CHttpParse::~CHttpParse() {
  delete current;
  for (CHttpPackage* p : ready) delete p;
}

int CHttpParse::put_data(const char* bytes, int len) {
  if (failed_) return failed_;
  if (len < 0) return fail(RC_DATA_FORMAT);
  if (bytes != nullptr && len > 0) {
    try {
      buffer.append(bytes, static_cast<size_t>(len));
    } catch (const std::bad_alloc&) {
      diag("CHttpParse::put_data(%p) --- not enought memory(%d bytes)", (void*)this, len);
      return fail(RC_NO_MEMORY);
    }
  }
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
        if (dropping_body()) {
          drop_body_bytes();
          if (need_ > 0) return RC_BUSY;
          complete();
          break;
        }
        if (avail() < need_) {
          if (!short_logged_) {
            short_logged_ = true;
            diag("CHttpParse::put_data(%p) --- not full package(%zu of %zu body bytes)",
                 (void*)this, avail(), need_);
          }
          return RC_BUSY;
        }
        current->set_body(buffer.substr(pos_, need_));
        pos_ += need_;
        complete();
        break;
      case Stage::ChunkSize:
        rc = parse_chunk_size();
        break;
      case Stage::ChunkData:
        if (dropping_body()) {
          drop_body_bytes();
          if (need_ > 0) return RC_BUSY;
        }
        if (avail() < need_ + 2) return RC_BUSY;
        if (buffer.compare(pos_ + need_, 2, "\r\n") != 0) {
          diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed3(%s)",
               (void*)this, loggable_excerpt(buffer.substr(pos_ + need_, 16)).c_str());
          return fail(RC_DATA_FORMAT);
        }
        if (!dropping_body()) current->set_chunk(buffer.data() + pos_, need_);
        pos_ += need_ + 2;
        framing_bytes_ += 2;
        stage_ = Stage::ChunkSize;
        break;
      case Stage::Trailer: {
        // Trailer fields after the last chunk are read past and dropped, up to the blank line.
        const size_t eol = buffer.find("\r\n", pos_);
        if (eol == std::string::npos) {
          if (trailer_bytes_ + avail() > kMaxHeaderBlock ||
              framing_bytes_ + avail() > kMaxChunkFraming) {
            diag("CHttpParse::put_data(%p) --- http trailer too large", (void*)this);
            return fail(RC_DATA_FORMAT, 431);
          }
          return RC_BUSY;
        }
        trailer_bytes_ += eol - pos_ + 2;
        framing_bytes_ += eol - pos_ + 2;
        if (trailer_bytes_ > kMaxHeaderBlock || framing_bytes_ > kMaxChunkFraming) {
          diag("CHttpParse::put_data(%p) --- http trailer too large", (void*)this);
          return fail(RC_DATA_FORMAT, 431);
        }
        const bool last = (eol == pos_);
        pos_ = eol + 2;
        if (last) complete();
        break;
      }
      case Stage::UntilClose:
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
    if (avail() >= 1 && buffer[pos_] == '\n') {
      pos_ += 1;
    } else if (avail() >= 2 && buffer[pos_] == '\r' && buffer[pos_ + 1] == '\n') {
      pos_ += 2;
    } else {
      break;
    }
  }
  if (scanned_ < pos_) scanned_ = pos_;
  // The first line alone: a target too long is told apart from a header block too large.
  const size_t lineEnd = buffer.find('\n', pos_);
  const size_t lineLen = (lineEnd == std::string::npos) ? avail() : lineEnd - pos_;
  if (lineLen > kMaxRequestLine) {
    diag("CHttpParse::put_data(%p) --- http request line too long(%zu bytes)", (void*)this,
         lineLen);
    return fail(RC_DATA_FORMAT, 414);
  }
  const size_t end = find_head_end(buffer, scanned_, LineEnds::kLfOrCrLf);
  const size_t blockLen = (end == std::string::npos) ? avail() : end - pos_;
  if (blockLen > kMaxHeaderBlock) {
    diag("CHttpParse::put_data(%p) --- http header too large(%zu bytes)", (void*)this, blockLen);
    return fail(RC_DATA_FORMAT, 431);
  }
  if (end == std::string::npos) {
    scanned_ = head_search_resume(buffer, pos_, LineEnds::kLfOrCrLf);
    return RC_BUSY;
  }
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
  bool haveTe = false;
  bool haveLength = false;
  size_t length = 0;
  int hosts = 0;
  for (const _tagHeadValue& h : current->get_headers()) {
    if (iequals(h.name, "host")) {
      // Two Hosts name two servers: whichever we picked, a proxy in front may have picked the
      // other.
      if (++hosts > 1 && current->is_request()) {
        diag("CHttpParse::put_data(%p) --- more than one host header", (void*)this);
        return fail(RC_DATA_FORMAT);
      }
    } else if (iequals(h.name, "transfer-encoding")) {
      // Only chunked framing is understood; a body in any other coding cannot be delimited, and
      // guessing would read the next request out of its bytes.
      if (haveTe || !iequals(h.value, "chunked")) {
        diag("CHttpParse::put_data(%p) --- unsupported transfer encoding(%s)", (void*)this,
             loggable_excerpt(h.value).c_str());
        return fail(RC_DATA_FORMAT);
      }
      haveTe = true;
    } else if (iequals(h.name, "content-length")) {
      size_t value = 0;
      bool ok = !h.value.empty() && h.value.size() <= 18;
      for (char c : h.value) {
        if (c < '0' || c > '9') {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<size_t>(c - '0');
      }
      if (!ok || (haveLength && value != length)) {
        diag("CHttpParse::put_data(%p) --- bad content length(%s)", (void*)this,
             loggable_excerpt(h.value).c_str());
        return fail(RC_DATA_FORMAT);
      }
      haveLength = true;
      length = value;
    }
  }
  if (haveTe && haveLength && current->is_request()) {
    // Two framings of one body: whichever we picked, a proxy in front may have picked the other
    // and read the rest as the next request.
    diag("CHttpParse::put_data(%p) --- both transfer encoding and content length", (void*)this);
    return fail(RC_DATA_FORMAT);
  }
  if (haveTe) {  // a response's chunked framing wins over any Content-Length
    stage_ = Stage::ChunkSize;
    return 0;
  }
  if (haveLength) {
    if (length > kMaxBody) {
      diag("CHttpParse::put_data(%p) --- http body too large(%zu bytes)", (void*)this, length);
      return fail(RC_DATA_FORMAT, 413);
    }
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

int CHttpParse::parse_chunk_size() {
  const size_t eol = buffer.find("\r\n", pos_);
  if ((eol == std::string::npos ? avail() : eol - pos_) > kMaxChunkLine) {
    diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed2(%s)", (void*)this,
         loggable_excerpt(buffer.substr(pos_, 32)).c_str());
    return fail(RC_DATA_FORMAT);
  }
  if (eol == std::string::npos) return RC_BUSY;
  if (eol == pos_) {
    diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed1(%s)", (void*)this,
         loggable_excerpt(buffer.substr(pos_, 32)).c_str());
    return fail(RC_DATA_FORMAT);
  }
  // The size is plain hex, read into size_t and held under what the body may still take; after it
  // only blanks and a ";extension" may follow.
  const size_t room = kMaxBody - body_bytes_;
  size_t size = 0;
  size_t i = pos_;
  bool tooLarge = false;
  for (; i < eol && hex_value(buffer[i]) >= 0; ++i) {
    size = size * 16 + static_cast<size_t>(hex_value(buffer[i]));
    if (size > room) {
      tooLarge = true;
      break;
    }
  }
  size_t j = i;
  while (j < eol && (buffer[j] == ' ' || buffer[j] == '\t')) ++j;
  if (tooLarge || i == pos_ || (j < eol && buffer[j] != ';')) {
    diag("CHttpParse::put_data(%p) --- parse the http chunked data has failed2(%s)", (void*)this,
         loggable_excerpt(buffer.substr(pos_, eol - pos_)).c_str());
    return fail(RC_DATA_FORMAT, tooLarge ? 413 : 400);
  }
  framing_bytes_ += eol - pos_ + 2;
  if (framing_bytes_ > kMaxChunkFraming || ++chunk_count_ > kMaxChunks) {
    diag("CHttpParse::put_data(%p) --- http chunked framing too large(%zu chunks, %zu bytes)",
         (void*)this, chunk_count_, framing_bytes_);
    return fail(RC_DATA_FORMAT, 413);
  }
  pos_ = eol + 2;
  if (size == 0) {
    stage_ = Stage::Trailer;
    return 0;
  }
  need_ = size;
  body_bytes_ += size;
  stage_ = Stage::ChunkData;
  return 0;
}

void CHttpParse::complete() {
  ready.push_back(current);
  current = nullptr;
  stage_ = Stage::Header;
  need_ = body_bytes_ = trailer_bytes_ = framing_bytes_ = chunk_count_ = 0;
  short_logged_ = false;
  buffer.erase(0, pos_);
  pos_ = 0;
  scanned_ = 0;
}

int CHttpParse::finish() {
  if (failed_) return failed_;
  if (!ready.empty()) return 0;
  if (current != nullptr && stage_ == Stage::UntilClose) {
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

CHttpPackage* CHttpParse::get_packet() {
  if (ready.empty()) return nullptr;
  CHttpPackage* p = ready.front();
  ready.pop_front();
  return p;
}

std::string CHttpParse::take_buffer() {
  std::string out = buffer.substr(pos_);
  buffer.clear();
  pos_ = 0;
  scanned_ = 0;
  return out;
}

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
