/*
 * Cuts one connection's byte stream into RTSP text messages and "$"-interleaved frames. putData
 * points in_ at the caller's read, or at buffer_ when bytes are left over, and reassemble walks it
 * from pos_: it reads past skipped frame bytes, finishes a frame in progress, starts a frame at a
 * "$", or parses a request head and then its body. Messages go to packets_ and frames to frames_,
 * the latter under mutex_ and bounded by kMaxReadyBytes with the oldest dropped. Frames come from
 * and go back to a pool shared by the thread's connections. After a failure or a refusal, every
 * later call returns RC_DATA_FORMAT.
 */
#include "rtsp/rtsp_parse.h"

#include <algorithm>
#include <new>

#include "rtsp/interleave_guard.h"
#include "stream_model/http_utils.h"
#include "runtime/auto_lock.h"
#include "protocol_text/body_framing.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "protocol_text/head_lines.h"
#include "runtime/result_code.h"
#include "runtime/thread_spares.h"

// ---- RTSPTcpData --------------------------------------------------------------------------------

int RTSPTcpData::putData(const char* data, size_t len, size_t& used) {
  // A frame's header is taken only whole: with fewer than four bytes nothing is used and the
  // caller keeps the bytes for later. The caller has already seen the "$" at data[0].
  used = 0;
  if (taken_ == 0) {
    if (len < kHeaderSize) return RC_BUSY;
    channel_ = static_cast<uint8_t>(data[1]);
    length_ = read_be16(data + 2);
    packet_.clear();
    taken_ = kHeaderSize;
    used = kHeaderSize;
    data += kHeaderSize;
    len -= kHeaderSize;
  }
  // Bytes still missing, header included: with length_ 100 and taken_ 4 it is 100, and after 60
  // more bytes (taken_ 64) it is 40.
  const size_t remainder = length_ + kHeaderSize - taken_;
  if (len >= remainder) {
    packet_.append(data, remainder);
    taken_ += static_cast<uint32_t>(remainder);
    used += remainder;
    return RC_SUCCESS;
  }
  packet_.append(data, len);
  taken_ += static_cast<uint32_t>(len);
  used += len;
  return RC_BUSY;
}

// ---- RTSPParse ----------------------------------------------------------------------------------

namespace {

using SpareFrames = ThreadSpares<RTSPTcpData, RTSPParse::kMaxSpareFrames>;

}  // namespace

RTSPParse::RTSPParse() : mutex_(st_mutex_new()) {}

RTSPParse::~RTSPParse() {
  delete pending_;
  delete frame_;
  packets_.delete_all();
  frames_.delete_all();
  if (mutex_) st_mutex_destroy(mutex_);
}

int RTSPParse::putData(int len, const char* data) {
  // A negative length or null data counts as no bytes, so putData(0, nullptr) only resumes on what
  // is held, as waitsForRequests asks.
  const size_t n = len > 0 && data ? static_cast<size_t>(len) : 0;
  if (buffer_.empty() && n > 0) {
    // Nothing is left over from an earlier read: the bytes are read where they lie, and only what
    // this call does not take is kept. A push's packets thus go from the read straight into their
    // frames, and the connection keeps no copy of its largest read (16 KiB) for its life.
    in_ = data;
    in_size_ = n;
    in_held_ = false;
  } else {
    if (n > 0) buffer_.append(data, n);
    in_ = buffer_.data();
    in_size_ = buffer_.size();
    in_held_ = true;
  }
  const int rc = reassemble();
  // hold_rest may have moved input into buffer_ during reassemble, so in_held_ is checked afresh.
  // Caller-owned input keeps only its untaken tail; held input drops its consumed front.
  if (!in_held_)
    buffer_.assign(in_ + pos_, in_size_ - pos_);
  else if (pos_)
    buffer_.erase(0, pos_);
  // No pointer into the caller's read may outlive this call.
  pos_ = 0;
  in_ = nullptr;
  in_size_ = 0;
  // What a read left over is a header cut short, a request's head or body, or frames behind
  // requests: once taken, the room a read appended to it needed goes too.
  if (buffer_.empty() && buffer_.capacity() > kIdleRoom) std::string().swap(buffer_);
  return rc;
}

// Copies the untaken tail into buffer_ and parses from there, because find_head_end, substr and
// the body reads work on buffer_ rather than on in_.
void RTSPParse::hold_rest() {
  if (in_held_) return;
  buffer_.assign(in_ + pos_, in_size_ - pos_);
  pos_ = 0;
  in_ = buffer_.data();
  in_size_ = buffer_.size();
  in_held_ = true;
}

// While requests wait in packets_, the guard is not asked, because the SETUP that opens this
// channel may be among them. The frame stays unread, and waits_ tells the caller.
int RTSPParse::judge_header(uint8_t channel, uint16_t length, bool& skip) {
  skip = false;
  if (guard_ == nullptr) return RC_SUCCESS;
  if (!packets_.empty()) {
    waits_ = true;
    return RC_BUSY;
  }
  switch (guard_->at_header(channel, length)) {
    case InterleaveGuard::Verdict::kTake:
      return RC_SUCCESS;
    case InterleaveGuard::Verdict::kSkip:
      skip = true;
      return RC_SUCCESS;
    default:
      refused_ = true;
      return RC_DATA_FORMAT;
  }
}

int RTSPParse::reassemble() {
  // waits_ describes only this call and is set again if a frame still waits.
  waits_ = false;
  if (refused_ || failed_status_ != 0) return RC_DATA_FORMAT;
  for (;;) {
    // With skip_left_ 100 and 30 bytes available, pos_ moves 30, skip_left_ becomes 70, and the
    // call returns RC_BUSY.
    if (skip_left_ > 0) {
      const size_t n = std::min(skip_left_, in_size_ - pos_);
      pos_ += n;
      skip_left_ -= n;
      if (skip_left_ > 0) return RC_BUSY;
      if (pos_ == in_size_) return RC_BUSY;
      continue;
    }
    // A frame begun in an earlier call was already judged, so only its bytes are added.
    if (frame_) {
      size_t used = 0;
      const int rc = frame_->putData(in_ + pos_, in_size_ - pos_, used);
      pos_ += used;
      if (rc != RC_SUCCESS) return RC_BUSY;
      queue_frame();
      if (refused_) return RC_DATA_FORMAT;
      continue;
    }
    if (!pending_) {
      const size_t avail = in_size_ - pos_;
      // A "$" at the front starts a frame, and anything else is read as a message head. The guard
      // needs the whole four-byte header before it can judge.
      if (avail > 0 && in_[pos_] == RTSPTcpData::kMarker) {
        if (avail < RTSPTcpData::kHeaderSize) return RC_BUSY;
        const uint8_t channel = static_cast<uint8_t>(in_[pos_ + 1]);
        const uint16_t length = read_be16(in_ + pos_ + 2);
        bool skip = false;
        const int judged = judge_header(channel, length, skip);
        if (judged != RC_SUCCESS) return judged;
        if (skip) {
          pos_ += RTSPTcpData::kHeaderSize;
          skip_left_ = length;
          continue;
        }
        frame_ = new_frame();
        if (!frame_) return RC_NO_MEMORY;
        size_t used = 0;
        const int rc = frame_->putData(in_ + pos_, avail, used);
        pos_ += used;
        if (rc != RC_SUCCESS) {
          frame_pending_ = true;
          return RC_BUSY;
        }
        queue_frame();
        if (refused_) return RC_DATA_FORMAT;
        continue;
      }
      // Requests are read from the connection's own copy (they are few and small).
      hold_rest();
      // With no end found, the whole rest counts against kMaxHeaderBlock, so a head that never
      // ends is refused as soon as it grows too long.
      const size_t end = find_head_end(buffer_, pos_, LineEnds::kCrLf);
      const size_t block_len = end == std::string::npos ? avail : end - pos_;
      if (block_len > kMaxHeaderBlock) {
        diag("RTSPParse::putData(%p) --- rtsp header too big(%zu)", static_cast<void*>(this),
             block_len);
        // The CSeq is looked for only in the first kMaxHeaderBlock bytes, and cseq_in ignores a
        // last line left without its line end.
        failed_cseq_ = cseq_in(buffer_.substr(pos_, kMaxHeaderBlock));
        return fail(431);
      }
      if (end == std::string::npos) return RC_BUSY;
      RTSPPackage* msg = new (std::nothrow) RTSPPackage();
      if (!msg) {
        diag("RTSPParse::putData(%p) --- not enought memory(%s)", static_cast<void*>(this),
             loggable_excerpt(buffer_.substr(pos_)).c_str());
        return RC_NO_MEMORY;
      }
      const std::string block = buffer_.substr(pos_, block_len);
      if (!msg->parseHDR(block)) {
        diag("RTSPParse::putData(%p) --- bad rtsp header(%s)", static_cast<void*>(this),
             loggable_excerpt(block).c_str());
        delete msg;
        failed_cseq_ = cseq_in(block);
        return fail(400);
      }
      pos_ += block_len;
      pending_ = msg;
    }
    // pending_ may be a head from an earlier call still waiting for its body, so the rest is held
    // again before take_body reads buffer_.
    hold_rest();
    const int rc = take_body();
    // RC_BUSY keeps pending_ and its framing for the next call, while a framing or chunk failure
    // records this message's CSeq.
    if (rc == RC_DATA_FORMAT) failed_cseq_ = pending_->getValue("CSeq");
    if (rc != RC_SUCCESS) return rc;
    packets_.push_back(pending_);
    pending_ = nullptr;
    // Success is returned only when a message ends exactly at the input's end. A call that ends
    // after frames returns RC_BUSY.
    if (pos_ == in_size_) return RC_SUCCESS;
  }
}

int RTSPParse::take_body() {
  // Framing is worked out once for each message from its headers, in order, and stops at the first
  // header that take rejects.
  if (!body_framed_) {
    BodyFraming framing(kMaxBody);
    for (const _tagRtspPair& h : pending_->headers())
      if (!framing.take(h.key, h.value)) break;
    if (!framing.finish(pending_->isRequest())) {
      const std::string value = loggable_excerpt(framing.fault_value());
      void* self = static_cast<void*>(this);
      switch (framing.fault()) {
        case FramingFault::kTransferEncoding:
          diag("RTSPParse::putData(%p) --- unsupported transfer encoding(%s)", self, value.c_str());
          break;
        case FramingFault::kContentLength:
          diag("RTSPParse::putData(%p) --- bad content length(%s)", self, value.c_str());
          break;
        case FramingFault::kBoth:
          diag("RTSPParse::putData(%p) --- both transfer encoding and content length", self);
          break;
        default:
          diag("RTSPParse::putData(%p) --- rtsp body too big(%s)", self, value.c_str());
          break;
      }
      return fail(framing.status());
    }
    body_framed_ = true;
    // A body that is neither chunked nor length-framed gets no body: body_length_ stays 0.
    chunked_body_ = framing.kind() == BodyFraming::Kind::kChunked;
    body_length_ = framing.kind() == BodyFraming::Kind::kLength ? framing.length() : 0;
    // Clears any decoder state left by the previous chunked message.
    chunked_.reset();
  }
  if (chunked_body_) {
    for (;;) {
      size_t used = 0;
      const char* data = nullptr;
      size_t size = 0;
      // kData appends a piece and loops, kDone ends the body, and kMore waits with the used bytes
      // already consumed. The decoder keeps its place between calls.
      const ChunkedDecoder::Step step =
          chunked_.next(buffer_.data() + pos_, buffer_.size() - pos_, used, data, size);
      if (step == ChunkedDecoder::Step::kData) pending_->addChunk(data, size);
      pos_ += used;
      if (step == ChunkedDecoder::Step::kData) continue;
      if (step == ChunkedDecoder::Step::kDone) break;
      if (step == ChunkedDecoder::Step::kMore) return RC_BUSY;
      log_chunk_failure();
      return fail(chunked_failure_status(chunked_.error()));
    }
  } else if (body_length_ > 0) {
    // With Content-Length 300 and 120 bytes behind the head, the call returns RC_BUSY and the
    // bytes stay in buffer_ until all 300 are there.
    if (buffer_.size() - pos_ < body_length_) return RC_BUSY;
    pending_->setBody(buffer_.substr(pos_, body_length_));
    pos_ += body_length_;
  }
  // The next message's framing must come from its own headers.
  body_framed_ = false;
  return RC_SUCCESS;
}

void RTSPParse::log_chunk_failure() {
  // The bytes at fault are at the front of what is left.
  const std::string at = loggable_excerpt(buffer_.substr(pos_, 32));
  void* self = static_cast<void*>(this);
  switch (chunked_.error()) {
    case ChunkedError::kEmptySizeLine:
      diag("RTSPParse::putData(%p) --- parse the http chunked data has failed1(%s)", self,
           at.c_str());
      break;
    case ChunkedError::kBodyTooLarge:
      diag("RTSPParse::putData(%p) --- rtsp body too big(%s)", self, at.c_str());
      break;
    case ChunkedError::kFramingTooLarge:
      diag("RTSPParse::putData(%p) --- rtsp chunked framing too large(%zu chunks, %zu bytes)", self,
           chunked_.chunks(), chunked_.framing_bytes());
      break;
    case ChunkedError::kTrailerTooLarge:
      diag("RTSPParse::putData(%p) --- rtsp trailer too large", self);
      break;
    case ChunkedError::kNoDataEnd:
    case ChunkedError::kBadTrailer:
      diag("RTSPParse::putData(%p) --- parse the http chunked data has failed3(%s)", self,
           at.c_str());
      break;
    default:
      diag("RTSPParse::putData(%p) --- parse the http chunked data has failed2(%s)", self,
           at.c_str());
      break;
  }
}

int RTSPParse::fail(int status) {
  failed_status_ = status;
  return RC_DATA_FORMAT;
}

// Skips the first line, which is the request or status line, and returns the first CSeq value with
// its leading spaces trimmed, or "" when there is none.
std::string RTSPParse::cseq_in(const std::string& head) {
  // A head cut off at its limit ends in a line without its line end: that one is not read, as
  // its value may be cut too.
  HeadLines lines(head, LineEnds::kCrLf);
  std::string line;
  std::string name, value;
  bool first = true;
  while (lines.next(line)) {
    if (first) {
      first = false;
      continue;
    }
    if (!split_pair(line, ":", name, value) || !header_name_is(name, "cseq")) continue;
    const size_t start = value.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : value.substr(start);
  }
  return std::string();
}

size_t RTSPParse::readyBytes() {
  // The lock is needed because ready_bytes_ changes in queue_frame and getData.
  CAutoLock lock(mutex_);
  return ready_bytes_;
}

RTSPTcpData* RTSPParse::new_frame() { return SpareFrames::take(); }

void RTSPParse::queue_frame() {
  RTSPTcpData* frame = frame_;
  frame_ = nullptr;
  frame_pending_ = false;
  // Each frame's RTP header is checked here, once: the guard's check (which refuses what fails
  // it), or without a guard the same check for the frame's reader.
  const std::string& p = frame->packet();
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(p.data());
  Brennavoltique::rtp_header_view header;
  // With a guard, any verdict other than kTake returns the frame to the pool unqueued. Only
  // kTooMuchJunk also marks refused_, which reassemble turns into RC_DATA_FORMAT.
  if (guard_ != nullptr) {
    const InterleaveGuard::Verdict v = guard_->at_frame(bytes, p.size(), &header);
    if (v != InterleaveGuard::Verdict::kTake) {
      if (v == InterleaveGuard::Verdict::kTooMuchJunk) refused_ = true;
      putCache(frame);
      return;
    }
    frame->set_rtp_header(&header);
  } else {
    const bool rtp =
        Brennavoltique::rtp_check_packet(bytes, p.size(), &header) == Brennavoltique::RtpCheck::ok;
    frame->set_rtp_header(rtp ? &header : nullptr);
  }
  CAutoLock lock(mutex_);
  // Each frame costs its packet size plus 64. With ready_bytes_ at 8388000 and a 1000-byte packet
  // (cost 1064), the sum passes the 8 MiB limit, so frames are dropped oldest first until it fits.
  // A frame that exceeds the limit alone is still queued once the queue is empty.
  const size_t cost = frame_cost(frame);
  while (!frames_.empty() && ready_bytes_ + cost > kMaxReadyBytes) {
    RTSPTcpData* old = frames_.front();
    frames_.pop_front();
    ready_bytes_ -= frame_cost(old);
    // One log line per backlog: getData re-arms it when the queue drains.
    if (!overflow_logged_) {
      overflow_logged_ = true;
      diag("RTSPParse::putData(%p) --- interleaved frames not taken in time, oldest dropped",
           static_cast<void*>(this));
    }
    give_back(old);
  }
  frames_.push_back(frame);
  ready_bytes_ += cost;
}

RTSPPackage* RTSPParse::getPacket() {
  if (packets_.empty()) return nullptr;
  RTSPPackage* p = packets_.front();
  packets_.pop_front();
  return p;
}

RTSPTcpData* RTSPParse::getData() {
  CAutoLock lock(mutex_);
  if (frames_.empty()) return nullptr;
  RTSPTcpData* f = frames_.front();
  frames_.pop_front();
  ready_bytes_ -= frame_cost(f);
  if (frames_.empty()) overflow_logged_ = false;
  return f;
}

void RTSPParse::putCache(RTSPTcpData* frame) { give_back(frame); }

void RTSPParse::give_back(RTSPTcpData* frame) {
  if (!frame) return;
  // A frame whose packet room is above kMaxSpareRoom is deleted rather than pooled. clear keeps
  // the packet's storage for reuse.
  if (frame->packet().capacity() > kMaxSpareRoom) {
    delete frame;
    return;
  }
  frame->clear();
  SpareFrames::give(frame);
}

size_t RTSPParse::spareFrames() { return SpareFrames::count(); }

// For "?a=1&b&c=3", "a=1" is added, "b" has no "=" and stops the walk, and "c=3" is then read as
// the last item, so "b" is lost. The function returns 1 even when no pair was added.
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
    if (!split_pair(item, "=", key, value)) break;
    out.push_back(_tagRtspPair{HTTPUtils::decode_url(key), HTTPUtils::decode_url(value)});
  }
  if (!text.empty() && split_pair(text, "=", key, value))
    out.push_back(_tagRtspPair{HTTPUtils::decode_url(key), HTTPUtils::decode_url(value)});
  return 1;
}
