#pragma once
// The media unit of the server. A publisher's message body is read once into a SharedBuffer and the
// same object goes, by reference count, to every player, relay, packager and the RTSP output; the
// connection's own control and command messages travel in the same type as prebuilt chunk bytes.
// Every holder keeps one reference and lets go with release(); the last one sends the buffer back
// to the pool that made it (hub_ports/shared_buffer_pool.h), from anywhere on the server's thread.
//
// The buffer holds the storage of its outgoing RTMP chunk list (built once for every player in
// pack mode 1) so that no player needs a copy; the chunking itself is RTMP's
// (rtmp/shared_chunks.h), and every other output reads only the body and its facts.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "media/codec_config.h"  // codecId
#include "media/flv_tag.h"
#include "runtime/stopwatch.h"
#include "hub_ports/message_header.h"

class SharedBufferPool;

// A growable byte buffer. Storage comes from malloc/realloc so a failed allocation is an answer,
// not an exception: it raises RTMPConfig::mMaxMemory, which makes the listeners refuse connections
// and the packagers drop frames until memory comes back.
class PayloadBuffer {
 public:
  PayloadBuffer();
  virtual ~PayloadBuffer();
  PayloadBuffer(const PayloadBuffer&) = delete;
  PayloadBuffer& operator=(const PayloadBuffer&) = delete;

  // Used size 0; storage kept.
  void reset();
  // Storage freed; used size and capacity 0.
  void free_storage();
  // The byte at `offset` of the storage (offsets up to the capacity, not the used size, are
  // valid, so writers can fill room made by autoSize); null with a diagnostic otherwise.
  uint8_t* getData(size_t offset = 0);
  bool hasSize(int n) const { return n <= 0 || used_bytes >= static_cast<uint64_t>(n); }
  // Makes room for n more bytes after the used size. False (storage, size and payload untouched)
  // when the allocation failed.
  bool autoSize(int n);
  // autoSize(len) and a copy to the end of the payload; false when no room could be made.
  bool append(const void* bytes, size_t len);

  uint64_t size() const { return used_bytes; }
  uint64_t capacity() const { return alloc_bytes; }
  uint8_t* data() { return payload_data; }
  const uint8_t* data() const { return payload_data; }

  // Largest allocation requested so far; reported by the statistics only.
  static uint64_t bufmax;

  uint64_t used_bytes = 0;   // bytes of payload held
  uint64_t alloc_bytes = 0;  // bytes allocated
  uint8_t* payload_data = nullptr;
};

class SharedBuffer : public PayloadBuffer {
 public:
  // Kinds of buffer.
  static constexpr uint8_t kKindNone = 0;
  static constexpr uint8_t kKindPrebuilt = 1;  // prebuilt_chunks holds the complete chunk stream
  static constexpr uint8_t kKindMedia = 2;     // chunk headers are built when it is sent

  // A buffer of `pool` (SharedBufferPool::make), or, with none, one its maker owns and deletes
  // itself (tests, a copy on the stack): release() then only counts.
  explicit SharedBuffer(SharedBufferPool* pool);
  ~SharedBuffer() override;

  // Used size 0, kind 0, no chunk list, no prebuilt bytes, no frame facts (storage kept). The
  // references, timestamp, basic-header byte and message header stay as they were.
  void reset();

  // One more holder, or n more.
  void add_ref(uint32_t n = 1) { ref += n; }
  // Drops the caller's reference; the last one sends the buffer home to its pool, which keeps or
  // frees it (the caller must not touch it afterwards). No lock, no hub: any holder, anywhere on
  // the server's thread. A release with no reference held is a no-op.
  void release();
  uint32_t ref_count() const { return ref; }

  // ---- message header (kept in wire order in msg_header)
  uint8_t get_type_id() const { return msg_header.hdr.msg_type_id; }
  void set_type_id(uint8_t type) { msg_header.hdr.msg_type_id = type; }
  uint32_t get_msg_length() const;
  uint32_t get_stream_id() const;
  // Fills the whole header: type, length, stream id, and the timestamp (3-byte field saturated at
  // 0xFFFFFF, the full value in the extended field). msg_timestamp is set too.
  void set_message_header(uint8_t type, uint32_t length, uint32_t stream_id, uint64_t timestamp);

  // Number of chunks of the payload at `chunk_size`; throws for 0.
  size_t seg_count(uint32_t chunk_size) const;

  // ---- the facts of an audio or video message (shared_buffer_codec.cpp): those the hub read as
  // it came in, else read now from the body as a message of its header's type (a message the hub
  // made itself, such as a sequence header for a joining viewer).
  FlvFrame frame() const;

  // A video message of H.264 or H.265 NAL units, whose body carries a composition offset, and that
  // offset (from the message's facts: an audio body never carries one).
  bool carries_composition() const;
  int32_t composition_time() const;
  // ---- video conversions (shared_buffer_codec.cpp) into Annex B, by nal_units_to_annexb (its
  // rules: delimiters dropped, the given parameter sets, each behind its start code, in front of a
  // random-access picture that does not carry its own). The payload after the 5-byte FLV video
  // header is Annex-B (getAnnexbData) or NAL units prefixed with an n-byte big-endian length
  // (getAvccData).
  int getAnnexbData(codecId codec, const std::string& vps, const std::string& sps,
                    const std::string& pps, std::string& out) const;
  // 0 when at least one NAL unit was written, else 1.
  int getAvccData(codecId codec, int n, const std::string& vps, const std::string& sps,
                  const std::string& pps, std::string& out) const;

  // Live SharedBuffer objects; reported by the statistics only.
  static uint64_t bufcount;

  // The pool that made it and takes it back (a connection's, or the RTSP output's; it may have
  // been retired since); null for none.
  SharedBufferPool* const owner_pool;
  uint8_t buffer_kind = kKindNone;
  uint32_t chunk_count = 0;    // valid entries of iovs
  uint32_t ref = 0;            // holders; the server's thread alone changes it
  uint64_t msg_timestamp = 0;  // absolute, milliseconds
  // The run of the stream's timeline the hub placed this message in (TimelineOffset): a message
  // of another run than the one before it follows a break (a new publisher, or a leap of the
  // publisher's time), which packagers mark as a discontinuity.
  uint32_t timeline_run = 0;
  uint8_t basic_hdr = 0;          // basic header of the first chunk
  rtmp_ext_hdr msg_header{};      // message header + extended timestamp
  std::vector<iovec> chunk_iovs;  // pack mode 1 gather list of the whole chunk stream
  std::vector<uint8_t> cont;      // continuation header bytes that chunk_iovs entries point at
  std::string prebuilt_chunks;    // complete chunk stream of a kind-1 message
  // A kind-1 message of a viewer that reads a stream's log: the log position it goes out at (the
  // log's bytes before it first); 0 for none.
  uint64_t log_after = 0;
  // The facts of an audio or video message, read once by the hub as it comes in (see FlvFrame);
  // outputs read these, not the body's FLV header bytes.
  FlvFrame flv_facts;
  Brennavoltique::TimeDuration watch;  // restarted each time a pool hands the buffer out
};
