#pragma once
// The byte stream of one RTSP connection cut into its two kinds of units: RTSP/1.0 text messages
// (first line, headers, blank line, optional body) and "$"-interleaved binary frames that carry RTP
// and RTCP on the same TCP connection. Bytes go in through putData in whatever pieces the socket
// returns; whole messages and frames come out of two FIFO queues. No socket inside: the session
// owns the I/O and feeds this object.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rtp/rtp_packet.h"
#include "rtsp/rtsp_message.h"
#include "protocol_text/chunked_body.h"

class InterleaveGuard;

// One interleaved frame: "$", the channel id, the packet length (16 bits, big-endian), the packet.
class RTSPTcpData {
 public:
  static constexpr char kMarker = '$';
  static constexpr size_t kHeaderSize = 4;

  RTSPTcpData() = default;
  virtual ~RTSPTcpData() = default;

  // Takes the frame's bytes from the front of a byte range, `used` getting how many it took: 0
  // once the frame is complete, 2022 while it needs more. The first call needs the four header
  // bytes.
  int putData(const char* data, size_t len, size_t& used);

  std::string& getData() { return packet_; }
  const std::string& packet() const { return packet_; }
  uint8_t getChannelId() const { return channel_; }
  uint16_t getLength() const { return length_; }
  // The RTP header fields read when the parser checked the packet, or null when it is no RTP
  // packet (the one check every interleaved packet passes on its way in).
  const Brennavoltique::rtp_header_view* rtp_header() const {
    return rtp_ok_ ? &rtp_header_ : nullptr;
  }
  void set_rtp_header(const Brennavoltique::rtp_header_view* header) {
    rtp_ok_ = header != nullptr;
    if (header != nullptr) rtp_header_ = *header;
  }
  // Back to the empty state, keeping the packet's storage for the next frame.
  void clear() {
    taken_ = 0;
    channel_ = 0;
    length_ = 0;
    rtp_ok_ = false;
    packet_.clear();
  }

 private:
  uint32_t taken_ = 0;  // header and packet bytes taken so far; 0 before the header
  uint8_t channel_ = 0;
  uint16_t length_ = 0;  // host order
  bool rtp_ok_ = false;
  Brennavoltique::rtp_header_view rtp_header_;
  std::string packet_;
};

// A first-in first-out list of owned pointers that holds no memory while empty: every RTSP
// connection has one of requests and one of interleaved frames, and a std::deque keeps a block of
// its own even empty, which thousands of players would pay for nothing.
template <class T>
class PtrFifo {
 public:
  PtrFifo() = default;
  PtrFifo(const PtrFifo&) = delete;
  PtrFifo& operator=(const PtrFifo&) = delete;
  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  void push_back(T* p) { items_.push_back(p); }
  T* front() const { return items_[head_]; }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 64 && 2 * head_ >= items_.size()) {
      // A queue that never runs empty: what was taken goes, now and then.
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  // Deletes every item left.
  void delete_all() {
    for (size_t i = head_; i < items_.size(); ++i) delete items_[i];
    items_.clear();
    head_ = 0;
  }

 private:
  std::vector<T*> items_;
  size_t head_ = 0;
};

class RTSPParse {
 public:
  // A header block (first line through the blank line) longer than this is refused: a peer that
  // never sends the blank line must not make the buffer grow without end.
  static constexpr size_t kMaxHeaderBlock = 8 * 1024;
  // Largest body (Content-Length, or the sum of the chunks of a chunked body). SDP is the only
  // body RTSP carries to us and is a few hundred bytes.
  static constexpr size_t kMaxBody = 64 * 1024;
  // A chunk-size line (size and extensions) longer than this is refused: the size of a body under
  // kMaxBody takes five hex digits, and no RTSP peer sends extensions.
  static constexpr size_t kMaxChunkLine = 16;
  // The framing of one chunked body (size lines, line ends, trailer) and its number of chunks, the
  // last one included: a body of one-byte chunks costs six wire bytes per data byte, and each
  // chunk a turn of the parser. Trailer lines are read past (nothing of ours reads them) within
  // what a head may take.
  static constexpr size_t kMaxChunkFraming = 16 * 1024;
  static constexpr size_t kMaxChunks = 1024;
  // Bytes of ready frames a connection may hold for the hub. A publisher that sends faster than
  // the hub forwards loses its oldest frames instead of our memory.
  static constexpr size_t kMaxReadyBytes = 8u << 20;
  // Spare frames kept for reuse through putCache, by all connections of the thread together: a
  // push's frames live from its read to the hand-over right after it, so the frames a key
  // picture's tens of packets took serve the next connection's read, and no connection keeps
  // spares of its own for its life (16 each kept about 24 KiB per push). A spare keeps the room
  // of the packet it held up to kMaxSpareRoom (a full RTP packet, grown in pieces as it came); a
  // larger one goes.
  static constexpr size_t kMaxSpareFrames = 64;
  static constexpr size_t kMaxSpareRoom = 4096;
  // Room the copy of what reads left over keeps once it has been taken: what a string holds
  // without a block of its own.
  static constexpr size_t kIdleRoom = 15;

  RTSPParse();
  virtual ~RTSPParse();
  RTSPParse(const RTSPParse&) = delete;
  RTSPParse& operator=(const RTSPParse&) = delete;

  // Appends the bytes and reassembles. 0: the last unit taken was a message and no input is
  // left; 2022: more input is needed (also after frames, or when input remains); 110: malformed
  // or oversized header block, body or chunk (the caller closes); 1005: no memory for a unit.
  // Bodies are framed as HTTP frames them (protocol_text/body_framing.h): a message whose framing is
  // refused is not taken, and neither is anything behind it, so no body is ever read as a
  // request. After 110 every later call gives 110 again.
  int putData(int len, const char* data);

  // After a 110 for the message at fault (not for a refused interleaved frame): the status that
  // tells the client why, 400, 413 or 431 (0 otherwise), and the CSeq it gave, "" when none
  // could be read.
  int failureStatus() const { return failed_status_; }
  const std::string& failureCSeq() const { return failed_cseq_; }

  // The oldest ready message, or null; the caller owns it.
  RTSPPackage* getPacket();
  size_t getPackCount() const { return packets_.size(); }
  // The oldest ready frame (under the frame lock), or null; the caller owns it and either deletes
  // it or hands it back through putCache.
  RTSPTcpData* getData();
  // Takes a frame back for reuse (see kMaxSpareFrames).
  void putCache(RTSPTcpData* frame);
  // Spare frames the calling thread's connections share (tests).
  static size_t spareFrames();
  // A copy of the input not consumed yet, for diagnostics.
  std::string getBuffer() const { return buffer_.substr(pos_); }
  // Bytes of room that copy holds (tests).
  size_t heldRoom() const { return buffer_.capacity(); }

  // The query of `url` as decoded pairs appended to `out`: 0 when the URL holds no '?', else 1.
  static int getUrlParam(const std::string& url, std::deque<_tagRtspPair>& out);

  // Bytes of interleaved frames waiting to be taken (what kMaxReadyBytes bounds).
  size_t readyBytes();

  // Frames from here on are judged by `guard` (InterleaveGuard): at the header a frame is taken,
  // read past without being held, or refused (putData then returns 110 and the guard tells why).
  // A frame behind a request not yet taken waits unread until the caller took the requests and
  // called putData again: the request may be the SETUP that opens its channel. Without a guard
  // every frame is taken.
  void setGuard(InterleaveGuard* guard) { guard_ = guard; }
  // A frame waits behind requests (see setGuard): take them, then call putData(0, nullptr).
  bool waitsForRequests() const { return waits_; }
  // The guard refused a frame: the connection is to be closed.
  bool refused() const { return refused_; }

 private:
  int reassemble();
  // Requests are parsed from buffer_: the rest of a read being taken where it lies is copied
  // there first.
  void hold_rest();
  int take_body();
  void log_chunk_failure();
  // Fails the message at fault: 110, the client to be told `status`.
  int fail(int status);
  // The value of the first CSeq header of a head (which may be cut off at its limit).
  static std::string cseq_in(const std::string& head);
  RTSPTcpData* new_frame();
  static void give_back(RTSPTcpData* frame);
  void queue_frame();
  static size_t frame_cost(const RTSPTcpData* frame) { return frame->packet().size() + 64; }

  // Judges a frame whose header is at pos_: RC_SUCCESS to take it, RC_BUSY when it waits behind
  // requests, RC_DATA_FORMAT when refused; `skip` set when it is to be read past unheld.
  int judge_header(uint8_t channel, uint16_t length, bool& skip);

  bool frame_pending_ = false;
  InterleaveGuard* guard_ = nullptr;
  bool waits_ = false;
  bool refused_ = false;
  size_t skip_left_ = 0;  // body bytes of a skipped frame still to be read past
  st_mutex_t mutex_;      // guards the ready frames
  RTSPPackage* pending_ = nullptr;
  RTSPTcpData* frame_ = nullptr;
  // What earlier reads left over that was not taken yet.
  std::string buffer_;
  // The bytes being taken during putData: the caller's read itself while nothing was left over
  // (in_held_ false), else buffer_.
  const char* in_ = nullptr;
  size_t in_size_ = 0;
  bool in_held_ = false;
  size_t pos_ = 0;  // bytes of in_ already consumed
  PtrFifo<RTSPPackage> packets_;
  PtrFifo<RTSPTcpData> frames_;
  size_t ready_bytes_ = 0;
  // How the pending message's body is framed, read once its head is in (body_framed_).
  bool body_framed_ = false;
  bool chunked_body_ = false;
  size_t body_length_ = 0;
  ChunkedDecoder chunked_{{kMaxBody, kMaxChunkLine, kMaxChunkFraming, kMaxChunks, kMaxHeaderBlock}};
  int failed_status_ = 0;
  std::string failed_cseq_;
  bool overflow_logged_ = false;
};
