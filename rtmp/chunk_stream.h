#pragma once
// The RTMP chunk stream of one peer: the reader that assembles chunks into whole messages, the
// writer of the peer's own control and command messages, the send queue with its flush and shrink
// rules, and the buffer pool every message body of this connection comes from.
//
// The reader and writer work on bytes only (the receive ring buffer in, SharedBuffers out), so they
// can be driven byte by byte in tests; only send_data touches a socket. Protocol control messages
// are not interpreted here: every complete message goes to handle_message, and the owner stores
// values such as the peer's chunk size back into this object.
//
// Subclasses: the server connection (RTMPHandler, and RTMPSession above it) and the relay client.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/chunk_header.h"
#include "rtmp/shared_chunks.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "runtime/diag_gate.h"
#include "runtime/fifo_queue.h"
#include "runtime/ring_buffer.h"
#include "runtime/stopwatch.h"

class RTMPHubLink;

// The message being assembled on one chunk stream, with what the reader keeps of the stream's last
// header (formats 1 to 3 leave fields out and inherit them from here).
struct RtmpMessage {
  uint8_t type_id = 0;
  uint64_t length = 0;  // declared message length
  uint32_t stream_id = 0;
  uint64_t timestamp = 0;        // absolute, milliseconds
  SharedBuffer* body = nullptr;  // null between messages

  // Reader state of the chunk stream.
  uint32_t delta = 0;       // timestamp delta a format-3 chunk that starts a message repeats
  bool extended = false;    // the last header carried an extended timestamp
  bool has_header = false;  // a format-0 header has been seen on this chunk stream

  RtmpMessage() { empty(); }
  void empty();
  // What the header decoder inherits from this chunk stream.
  rtmp_chunk_prev prev() const;
};

class RTMPParse {
 public:
  // Pool limits (SharedBufferPool): buffers below kSmallLimit bytes of capacity are small.
  static constexpr size_t kSmallLimit = SharedBufferPool::kSmallLimit;
  static constexpr size_t kSmallKeep = SharedBufferPool::kSmallKeep;
  static constexpr size_t kLargeKeep = SharedBufferPool::kLargeKeep;
  // Reader limits per connection. A peer may interleave messages on several chunk streams, but a
  // hostile one could otherwise make us hold a 16 MiB body on every one of 65599 chunk streams.
  static constexpr size_t kMaxChunkStreams = 1024;         // chunk streams with header state
  static constexpr size_t kMaxPartialStreams = 64;         // chunk streams with a partial message
  static constexpr uint64_t kMaxPartialBytes = 32u << 20;  // bytes held in partial messages
  // The same before the peer publishes: commands and control messages are small, and an
  // anonymous connection must not be able to make us hold tens of MiB.
  static constexpr uint64_t kMaxPartialBytesIdle = 1u << 20;
  // A body's first allocation; it then grows with the bytes that actually arrive.
  static constexpr uint64_t kInitialBodyRoom = 64 * 1024;
  // Largest chunk size either side may set.
  static constexpr uint32_t kMaxChunkSize = 0x7FFFFFFF;
  // One gather write takes at most this many entries.
  static constexpr size_t kMaxIovecs = 1024;
  // Under TLS the queue is serialised into strings of about this size.
  static constexpr size_t kHookBatchBytes = 0xFFFFF;

  RTMPParse();
  virtual ~RTMPParse();
  RTMPParse(const RTMPParse&) = delete;
  RTMPParse& operator=(const RTMPParse&) = delete;

  // ---- supplied by the owner
  // Description used at the front of every diagnostic line (false: short form).
  virtual std::string get_info(bool detail) = 0;
  virtual void flush_data(bool force) = 0;
  // Offers a buffer to the peer; 0 when queued.
  virtual int put_data(SharedBuffer* buf, bool force) = 0;
  // Whether the queue's front may be written now; the queue waits at one that may not (a player's
  // own message behind bytes of the stream's log it must follow).
  virtual bool may_send(const SharedBuffer* /*buf*/) const { return true; }
  // One complete message. The reader holds one reference on the body and releases it afterwards;
  // whoever stores the body takes a reference of its own. Setting `keep` takes the reader's
  // reference over instead (the keeper then releases it). A fault of the message ends the
  // connection: the owner throws std::runtime_error with the text of its line (its description and
  // the reason); that is the one way a message handler reports an error.
  virtual void handle_message(RtmpMessage* msg, unsigned chunk_stream_id, bool& keep) = 0;

  // ---- reader
  // Bytes this connection may hold in partial messages now (kMaxPartialBytes unless the owner
  // says otherwise). Above it, and above RTMPConfig::mMaxPartialBytes for all connections
  // together, a message is refused and the connection ends.
  virtual uint64_t partial_limit() const { return kMaxPartialBytes; }
  // Bytes all connections hold in partial messages.
  static uint64_t partial_total() { return s_partial_total; }
  // Lines caused by the peer's input: each said once per connection and then counted (a client
  // must not be able to fill the log at line rate); the counts are said when it closes.
  DiagGate peer_lines;
  // Consumes the receive buffer, handing each whole message to handle_message. Throws
  // std::runtime_error on a protocol fault (including a peer past one of the limits above); the
  // connection then ends with code 110. Returns 1, or kMoreMessages when it stopped after
  // `max_messages` messages with input left (its owner lets others run, then calls again).
  // `handled`, when given, is set to the messages this call handed over: a turn is counted across
  // the calls of one turn. Audio and video messages count an eighth each (kMediaPerMessage): a
  // stream sends some seventy a second, and at a whole message each its publisher would need a
  // turn every 110 ms, which a scarce core shared with a few hundred busy connections does not
  // give; the stream, and every viewer of it, would fall behind. The turn's byte share still
  // bounds a publisher that sends tiny ones.
  // Three steps per chunk: the header is decoded
  // (rtmp_decode_message_header, bytes only), the chunk is added to its message (assemble_chunk:
  // limits, header commit, then the body bytes as they arrive), and a whole message is handed
  // over (dispatch_message). A chunk's body is taken as it arrives, not once it is whole, so the
  // receive buffer never holds more than one read and a large chunk costs one copy.
  static constexpr int kMoreMessages = 2;
  static constexpr size_t kMediaPerMessage = 8;
  int parse_message(size_t max_messages = SIZE_MAX, size_t* handled = nullptr);
  // The peer's Set Chunk Size: false (nothing changed) for 0 or above kMaxChunkSize.
  bool set_in_chunk_size(uint32_t size);
  // Our own outgoing chunk size, same bounds.
  bool set_out_chunk_size(uint32_t size);

  // ---- writer
  // Queues one message of our own as a prebuilt chunk stream and forces a flush. Dropped (with a
  // line) when no buffer can be had.
  void put_rtmp(uint8_t type_id, uint32_t stream_id, const std::string& payload, uint64_t timestamp,
                int chunk_stream_id);
  // Data message "onMetaData" on message stream 1, chunk stream 5.
  void put_metadata(const std::string& amf);

  // ---- send queue
  // Offers a buffer; true when queued. May set `force` (a slow peer whose queue is full).
  bool put_shared_buffer(SharedBuffer* buf, bool& force);
  // Drains the queue into the socket: gather writes of at most kMaxIovecs entries on a plain
  // socket, or ~1 MiB strings through the send hook under TLS. 0 when the queue is empty, 105 for
  // a failed write, 112 for a time-out, or the hook's code. The callback is not used.
  int send_data(st_netfd_t fd, const std::function<int()>& unused = nullptr);
  // Serialises queued buffers into `out` (at most about kHookBatchBytes) and releases them.
  void get_shared_buffer(std::string& out);
  // Empties the queue, releasing every buffer in it.
  void free_data();
  // Drops every queued media buffer (kind 2); prebuilt messages stay, in order.
  void del_shared_buffer();
  // True (and the flush stopwatch restarted) once the batch interval has passed: up to
  // RTMPConfig::mWaitSleep ms as the process gets busy, none while it is idle (BatchPace).
  bool is_timeout();
  // While one lives, is_timeout() of every connection compares with this one clock reading
  // instead of reading the clock itself. The hub offers a frame to thousands of receivers within
  // microseconds: one clock read per frame instead of one per receiver keeps the time-of-day call
  // off the per-viewer path. Scopes nest; only code that does not yield may run inside one.
  class FlushClock {
   public:
    FlushClock() : outer_(s_flush_now) { s_flush_now = &now_; }
    ~FlushClock() { s_flush_now = outer_; }
    FlushClock(const FlushClock&) = delete;
    FlushClock& operator=(const FlushClock&) = delete;

   private:
    Brennavoltique::TimeDuration now_;  // marked at construction
    const Brennavoltique::TimeDuration* outer_;
  };
  // Media offered to a full queue is refused (RTMPConfig::mShrinkSize), but our own messages
  // never are: replies, pongs, metadata and sequence headers. A peer that keeps provoking them
  // and does not read would grow the queue for ever, so beyond kQueueSlack messages above the
  // media limit, or kQueueOwnBytes of our own messages (each one a copy made for this peer), the
  // peer is not reading and its connection must end.
  static constexpr size_t kQueueSlack = 256;
  static constexpr uint64_t kQueueOwnBytes = 4u << 20;
  // True when the queue is past those caps; `offered` (just queued) decides whether our own
  // messages are counted.
  bool queue_overflowed(const SharedBuffer* offered);
  // More than RTMPConfig::mWaitCount buffers queued (scaled by BatchPace like the interval).
  bool is_minmsg();
  // Records a message as sent to this peer with `timestamp` (pack-mode-2 header state, and that of
  // a message `restamped` for it alone).
  void update_timestamp(SharedBuffer* buf, uint64_t timestamp, bool restamped);
  // The next time `buf` is the queue's front message it goes out with `timestamp` instead of its
  // own: its header is built for this peer alone, the body still shared. A picture that carries a
  // composition offset other than `composition` goes out with that one instead (its first body
  // bytes are then this peer's own too).
  void restamp(const SharedBuffer* buf, uint64_t timestamp, int32_t composition);
  // The hub's timing lock while one is lent, else null.
  st_mutex_t* get_time_lock();
  void process_time(uint32_t ms) { process_ms = ms; }
  // Queue length, and the pool's idle buffers (statistics texts).
  void queue_stats(size_t& queued, size_t& large, size_t& small);
  // Nothing queued for the peer (read without the mutex: it suspends nothing).
  bool queue_empty() const { return send_queue.empty(); }

  // ---- pool
  // A buffer for a message of `length` bytes from this parser's own pool, holding one reference
  // (the caller's), or null when none could be made or its storage could not be grown to `length`.
  SharedBuffer* get_shared_cache(size_t length);
  // This connection lets go of its reference on `buf` (SharedBuffer::release), timing how long a
  // buffer of another connection took to pass through it.
  void put_shared_cache(SharedBuffer* buf);
  // Frees the pool's idle buffers.
  void free_shared_cache();
  // From now on the pool keeps at most `small` and `large` idle buffers; what it holds beyond
  // that is freed at once. A player, once streaming, needs its own buffers only for the few
  // small messages it still receives and sends (acknowledgements, pings); what its set-up left
  // in the pool would otherwise stay for the whole connection.
  void limit_pools(size_t small, size_t large);
  // The pool (outlives this parser while its buffers are out).
  const SharedBufferPool& buffer_pool() const { return *pool_; }

  // Pack-mode-2 state of a media chunk stream (6 audio, 7 everything else); null for others.
  rtmp_send_state* send_state(int chunk_stream_id);

  // ---- fields (the session and the relay client read and set several of them)
  bool queue_closed = false;       // set under the queue mutex; offers are refused afterwards
  bool queue_paused = false;       // while set the owner's flush decision does nothing
  bool send_ready = true;          // the relay client's flush rule
  bool wait_keyframe = false;      // a full queue dropped media: wait for the next key frame
  uint32_t message_stream_id = 1;  // message stream id of per-receiver chunk headers
  int refused_media = 0;           // media refused since the last key frame was accepted
  uint32_t ack_bytes = 0;
  uint32_t sent_bytes = 0;
  uint32_t process_ms = 0;  // ms: latency of the last foreign buffer released
  uint32_t in_chunk_size = 128;
  uint32_t out_chunk_size = 128;
  rtmp_send_state audio_state;  // chunk stream 6
  rtmp_send_state video_state;  // chunk stream 7
  uint64_t sync_count = 0;      // out-of-sync warnings
  uint64_t last_audio_ts = 0;   // last incoming audio timestamp
  uint64_t last_video_ts = 0;   // last incoming video timestamp
  bool has_audio_ts = false;

  RingBuffer recv_ring;                 // received, not yet parsed
  Brennavoltique::TimeDuration active;  // restarted by the owner for every handled message
  Brennavoltique::TimeDuration flush_watch;

  st_mutex_t queue_mutex = nullptr;
  // A publisher's queue stays empty for its whole life, and most players' restamps too: neither
  // holds memory until used (FifoQueue).
  FifoQueue<SharedBuffer*> send_queue;
  // Queued messages that go out with other timestamps than their own, in queue order.
  struct Restamp {
    const SharedBuffer* buf;
    uint64_t timestamp;
    bool recomposed;  // `composition` replaces the picture's own offset
    int32_t composition;
  };
  FifoQueue<Restamp> restamps;
  // The timestamp `buf` (the queue's front) goes out with; `restamped` when not its own, and then
  // `composition` points at the offset it goes out with when that is not its own either.
  uint64_t send_time(const SharedBuffer* buf, bool& restamped, const int32_t*& composition) const;
  std::map<int, RtmpMessage> chunk_messages;  // per chunk stream id

  // TLS: encrypts and writes one string; empty on a plain socket (same type as the TLS
  // connection's CTcpHandler::SendFunc, so it can be copied in directly).
  std::function<int(st_netfd_t, std::string&)> send_hook;
  // The hub's timing lock, or null.
  std::function<st_mutex_t*()> time_lock_hook;
  // The hub this connection is attached to (null when none).
  RTMPHubLink* hub_link = nullptr;

 protected:
  // kNeedMore: wait for input (or memory); kPartial: bytes taken, the message goes on; kComplete:
  // the message is whole.
  enum class ChunkStep { kNeedMore, kPartial, kComplete };
  // The message state of a chunk stream, made on first use (at most kMaxChunkStreams; throws
  // beyond).
  RtmpMessage& chunk_stream(int cs_id);
  // The chunk streams looked up last, newest first. An encoder sends on two or three (audio,
  // video, now and then a command), one lookup per chunk, while a map's lookup walks nodes spread
  // over the heap; entries of the map never move or go, so the pointers stay good.
  static constexpr size_t kRecentChunkStreams = 3;
  struct RecentChunkStream {
    int cs_id = -1;
    RtmpMessage* msg = nullptr;
  };
  RecentChunkStream recent_cs_[kRecentChunkStreams];
  // Starts the chunk whose decoded header `h` (hdr_len bytes with the basic header) is at the
  // front of the receive buffer, `avail` bytes in all: commits the header, consumes it and takes
  // what has arrived of the body. kNeedMore consumes nothing (no memory for a new message).
  // Throws past the partial-message limits.
  ChunkStep assemble_chunk(RtmpMessage& msg, int cs_id, const rtmp_chunk_head& h, size_t hdr_len,
                           size_t avail);
  // Hands a whole message to handle_message, then takes its body back unless it was kept (also
  // when the handler throws, which then propagates). True when the message counts toward the turn
  // (counts_whole).
  bool dispatch_message(RtmpMessage& msg, unsigned cs_id);
  // Whether a message of `type` just handed over counts toward the turn (every kMediaPerMessage-th
  // audio or video message does).
  bool counts_whole(uint8_t type);
  size_t media_run_ = 0;  // audio and video messages not counted yet

  // Bytes held in partial messages and the number of chunk streams holding one.
  uint64_t partial_bytes_ = 0;
  size_t partial_streams_ = 0;
  // The chunk whose body is arriving: its chunk stream and the body bytes still to come.
  int chunk_cs_ = 0;
  uint64_t chunk_left_ = 0;

 private:
  struct send_batch;
  void release_partial(RtmpMessage& msg);
  // Takes what has arrived of the current chunk's body into its message.
  ChunkStep take_body(RtmpMessage& msg);
  // Throws when `n` more partial bytes would pass this connection's or the server's limit.
  void check_partial_room(uint64_t n) const;
  void add_partial(uint64_t n);
  void drop_partial(uint64_t n);
  // Made with the parser, retired (not deleted) with it: buffers it lent may still be held.
  SharedBufferPool* pool_ = nullptr;
  static uint64_t s_partial_total;  // one OS thread: every connection counts into this
  void release_handled(RtmpMessage& msg, SharedBuffer* body, bool kept);
  void check_clock(const RtmpMessage& msg);
  int send_gather(st_netfd_t fd);
  int send_hooked(st_netfd_t fd);
  // Gather scratch is lent for one send and taken back after it, so a connection waiting for
  // its next batch holds none; the kept scratch keeps its capacity (no allocation on steady
  // sending).
  static send_batch* lend_batch();
  static void return_batch(send_batch* b);
  static std::vector<std::unique_ptr<send_batch>>& batch_pool();
  // The reading of the innermost live FlushClock, or null. One OS thread: no other thread sees it.
  static const Brennavoltique::TimeDuration* s_flush_now;
};
