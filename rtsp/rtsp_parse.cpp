#include "rtsp/rtsp_parse.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "runtime/http_utils.h"
#include "runtime/auto_lock.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/result_code.h"

namespace {

const char kBlankLine[] = "\r\n\r\n";
constexpr size_t kRtpHeaderBytes = 12;
// A chunk-size line longer than this reads as -1 (refused), as "%x" over a long line would
// overflow.
constexpr size_t kChunkSizeDigits = 16;

// The chunk size of a chunked body: the line read as "%x" into a signed 32-bit value.
int chunk_size(const std::string& line) {
  if (line.size() > kChunkSizeDigits) return -1;
  unsigned int v = 0;
  if (sscanf(line.c_str(), "%x", &v) != 1) return 0;
  return static_cast<int>(v);
}

}  // namespace

// ---- RTSPTcpData --------------------------------------------------------------------------------

int RTSPTcpData::putData(std::string& input) {
  size_t used = 0;
  const int rc = putData(input.data(), input.size(), used);
  input.erase(0, used);
  return rc;
}

int RTSPTcpData::putData(const char* data, size_t len, size_t& used) {
  used = 0;
  if (m_taken == 0) {
    if (len < kHeaderSize) return RC_BUSY;
    m_marker = static_cast<uint8_t>(data[0]);
    m_channel = static_cast<uint8_t>(data[1]);
    m_length = read_be16(data + 2);
    m_packet.clear();
    m_taken = kHeaderSize;
    used = kHeaderSize;
    data += kHeaderSize;
    len -= kHeaderSize;
  }
  const size_t remainder = m_length + kHeaderSize - m_taken;
  if (len >= remainder) {
    m_packet.append(data, remainder);
    m_taken += static_cast<uint32_t>(remainder);
    used += remainder;
    return RC_SUCCESS;
  }
  m_packet.append(data, len);
  m_taken += static_cast<uint32_t>(len);
  used += len;
  return RC_BUSY;
}

std::string RTSPTcpData::getTcpData() const {
  std::string out;
  out.reserve(kHeaderSize + m_packet.size());
  out.push_back(static_cast<char>(m_marker));
  out.push_back(static_cast<char>(m_channel));
  out.push_back(static_cast<char>(m_length >> 8));
  out.push_back(static_cast<char>(m_length & 0xFF));
  out += m_packet;
  return out;
}

int RTSPTcpData::getPayload() const {
  if (m_packet.size() < kRtpHeaderBytes) return -1;
  return static_cast<uint8_t>(m_packet[1]) & 0x7F;
}

void RTSPTcpData::setSsrc(uint32_t ssrc) {
  if (m_packet.size() < kRtpHeaderBytes) return;
  write_be32(&m_packet[8], ssrc);
}

void RTSPTcpData::clear() {
  m_taken = 0;
  m_marker = 0;
  m_channel = 0;
  m_length = 0;
  m_packet.clear();
}

// ---- RTSPParse ----------------------------------------------------------------------------------

RTSPParse::RTSPParse() : m_mutex(st_mutex_new()) {}

RTSPParse::~RTSPParse() {
  delete m_pending;
  delete m_frame;
  for (RTSPPackage* p : m_packets) delete p;
  for (RTSPTcpData* f : m_frames) delete f;
  for (RTSPTcpData* f : m_spare) delete f;
  if (m_mutex) st_mutex_destroy(m_mutex);
}

int RTSPParse::putData(int len, const char* data) {
  if (len > 0 && data) m_buffer.append(data, static_cast<size_t>(len));
  const int rc = reassemble();
  if (m_pos) {
    m_buffer.erase(0, m_pos);
    m_pos = 0;
  }
  return rc;
}

int RTSPParse::reassemble() {
  for (;;) {
    if (m_frame) {
      size_t used = 0;
      const int rc = m_frame->putData(m_buffer.data() + m_pos, m_buffer.size() - m_pos, used);
      m_pos += used;
      if (rc != RC_SUCCESS) return RC_BUSY;
      queue_frame();
      continue;
    }
    if (!m_pending) {
      const size_t avail = m_buffer.size() - m_pos;
      if (avail > 0 && m_buffer[m_pos] == RTSPTcpData::kMarker) {
        if (avail < RTSPTcpData::kHeaderSize) return RC_BUSY;
        m_frame = new_frame();
        if (!m_frame) return RC_NO_MEMORY;
        size_t used = 0;
        const int rc = m_frame->putData(m_buffer.data() + m_pos, avail, used);
        m_pos += used;
        if (rc != RC_SUCCESS) {
          m_framePending = true;
          return RC_BUSY;
        }
        queue_frame();
        continue;
      }
      const size_t end = m_buffer.find(kBlankLine, m_pos);
      const size_t block_len = end == std::string::npos ? avail : end + 4 - m_pos;
      if (block_len > kMaxHeaderBlock) {
        diag("RTSPParse::putData(%p) --- rtsp header too big(%zu)", static_cast<void*>(this),
             block_len);
        return RC_DATA_FORMAT;
      }
      if (end == std::string::npos) return RC_BUSY;
      RTSPPackage* msg = new (std::nothrow) RTSPPackage();
      if (!msg) {
        diag("RTSPParse::putData(%p) --- not enought memory(%s)", static_cast<void*>(this),
             m_buffer.c_str() + m_pos);
        return RC_NO_MEMORY;
      }
      const std::string block = m_buffer.substr(m_pos, block_len);
      if (!msg->parseHDR(block)) {
        diag("RTSPParse::putData(%p) --- bad rtsp header(%s)", static_cast<void*>(this),
             block.c_str());
        delete msg;
        return RC_DATA_FORMAT;
      }
      m_pos += block_len;
      m_pending = msg;
      m_chunkBytes = 0;
    }
    const int rc = take_body();
    if (rc != RC_SUCCESS) return rc;
    m_packets.push_back(m_pending);
    m_pending = nullptr;
    if (m_pos == m_buffer.size()) return RC_SUCCESS;
  }
}

int RTSPParse::take_body() {
  const std::string length_text = m_pending->getValue("Content-Length");
  if (m_pending->getValue("Transfer-Encoding") == "chunked") {
    for (;;) {
      const size_t eol = m_buffer.find(kCrLf, m_pos);
      if (eol == std::string::npos) {
        if (m_buffer.size() - m_pos > kMaxChunkLine) {
          diag("RTSPParse::putData(%p) --- parse the http chunked data has failed1(%s)",
               static_cast<void*>(this), m_buffer.c_str() + m_pos);
          return RC_DATA_FORMAT;
        }
        return RC_BUSY;
      }
      const std::string line = m_buffer.substr(m_pos, eol - m_pos);
      if (line.empty()) {
        diag("RTSPParse::putData(%p) --- parse the http chunked data has failed1(%s)",
             static_cast<void*>(this), m_buffer.c_str() + m_pos);
        return RC_DATA_FORMAT;
      }
      const int size = chunk_size(line);
      if (size < 0) {
        diag("RTSPParse::putData(%p) --- parse the http chunked data has failed2(%s)",
             static_cast<void*>(this), m_buffer.c_str() + m_pos);
        return RC_DATA_FORMAT;
      }
      if (m_chunkBytes + static_cast<size_t>(size) > kMaxBody) {
        diag("RTSPParse::putData(%p) --- rtsp body too big(%zu)", static_cast<void*>(this),
             m_chunkBytes + static_cast<size_t>(size));
        return RC_DATA_FORMAT;
      }
      const size_t need = line.size() + 2 + static_cast<size_t>(size) + 2;
      if (m_buffer.size() - m_pos < need) return RC_BUSY;
      if (size == 0) {
        m_pos += line.size() + 4;
        return RC_SUCCESS;
      }
      m_pending->setChunk(m_buffer.substr(eol + 2, static_cast<size_t>(size)));
      m_chunkBytes += static_cast<size_t>(size);
      m_pos += need;
    }
  }
  // atoi-like: a leading number, 0 without one; strtoll saturates instead of overflowing.
  const long long length = length_text.empty() ? 0 : strtoll(length_text.c_str(), nullptr, 10);
  if (length < 0) {
    diag("RTSPParse::putData(%p) --- bad content length(%s)", static_cast<void*>(this),
         length_text.c_str());
    return RC_DATA_FORMAT;
  }
  if (static_cast<unsigned long long>(length) > kMaxBody) {
    diag("RTSPParse::putData(%p) --- rtsp body too big(%lld)", static_cast<void*>(this), length);
    return RC_DATA_FORMAT;
  }
  if (length > 0) {
    if (m_buffer.size() - m_pos < static_cast<size_t>(length)) return RC_BUSY;
    m_pending->setBody(m_buffer.substr(m_pos, static_cast<size_t>(length)));
    m_pos += static_cast<size_t>(length);
  }
  return RC_SUCCESS;
}

RTSPTcpData* RTSPParse::new_frame() {
  {
    CAutoLock lock(m_mutex);
    if (!m_spare.empty()) {
      RTSPTcpData* f = m_spare.back();
      m_spare.pop_back();
      return f;
    }
  }
  return new (std::nothrow) RTSPTcpData();
}

void RTSPParse::queue_frame() {
  RTSPTcpData* frame = m_frame;
  m_frame = nullptr;
  m_framePending = false;
  CAutoLock lock(m_mutex);
  const size_t cost = frame_cost(frame);
  while (!m_frames.empty() && m_readyBytes + cost > kMaxReadyBytes) {
    RTSPTcpData* old = m_frames.front();
    m_frames.pop_front();
    m_readyBytes -= frame_cost(old);
    if (!m_overflowLogged) {
      m_overflowLogged = true;
      diag("RTSPParse::putData(%p) --- interleaved frames not taken in time, oldest dropped",
           static_cast<void*>(this));
    }
    if (m_spare.size() < kMaxSpareFrames) {
      old->clear();
      m_spare.push_back(old);
    } else {
      delete old;
    }
  }
  m_frames.push_back(frame);
  m_readyBytes += cost;
}

RTSPPackage* RTSPParse::getPacket() {
  if (m_packets.empty()) return nullptr;
  RTSPPackage* p = m_packets.front();
  m_packets.pop_front();
  return p;
}

RTSPTcpData* RTSPParse::getData() {
  CAutoLock lock(m_mutex);
  if (m_frames.empty()) return nullptr;
  RTSPTcpData* f = m_frames.front();
  m_frames.pop_front();
  m_readyBytes -= frame_cost(f);
  if (m_frames.empty()) m_overflowLogged = false;
  return f;
}

void RTSPParse::putCache(RTSPTcpData* frame) {
  if (!frame) return;
  CAutoLock lock(m_mutex);
  if (m_spare.size() < kMaxSpareFrames) {
    frame->clear();
    m_spare.push_back(frame);
  } else {
    delete frame;
  }
}

int RTSPParse::getUrlParam(const std::string& url, std::deque<_tagRtspPair>& out) {
  const size_t q = url.find('?');
  if (q == std::string::npos) return 0;
  std::string text = url.substr(q + 1);
  std::string key, value;
  while (!text.empty()) {
    const size_t amp = text.find('&');
    if (amp == std::string::npos) break;
    const std::string item = text.substr(0, amp);
    text.erase(0, amp + 1);
    // An item without "=" ends the walk; what follows is then read as one last item below.
    if (!getKeyValue(item, "=", key, value)) break;
    out.push_back(_tagRtspPair{HTTPUtils::decode_url(key), HTTPUtils::decode_url(value)});
  }
  if (!text.empty() && getKeyValue(text, "=", key, value))
    out.push_back(_tagRtspPair{HTTPUtils::decode_url(key), HTTPUtils::decode_url(value)});
  return 1;
}

bool RTSPParse::getKeyValue(const std::string& text, const std::string& sep, std::string& key,
                            std::string& value) {
  if (text.empty() || sep.empty()) return false;
  const size_t at = text.find(sep);
  if (at == std::string::npos) return false;
  key = text.substr(0, at);
  value = text.substr(at + sep.size());
  return true;
}
