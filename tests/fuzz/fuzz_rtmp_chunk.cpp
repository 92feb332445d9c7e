// RTMP chunk reader, fed the way a socket delivers: in pieces. The first byte gives how many split
// sizes follow (1 to 8, its low three bits); those bytes are the sizes of the successive reads,
// used in turn (0: all that is left at once), and the rest of the input is the chunk stream after
// the handshake. The same stream is also parsed in one piece: both readers must hand over the same
// messages and stop at the same fault, since where the socket splits the stream may not matter.
//
// The owner side does what a session does with the reader: applies Set Chunk Size (type 1) and
// keeps audio and video bodies for a while (the hub holds them) before giving them back.
//
// Calls: RTMPParse::recv_ring.writeRingbuffer, parse_message, set_in_chunk_size, put_shared_cache.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include <st.h>

#include "rtmp/chunk_stream.h"
#include "runtime/byte_order.h"

namespace {

struct Got {
  unsigned cs;
  uint8_t type;
  uint32_t stream_id;
  uint64_t timestamp;
  std::string body;
  bool operator!=(const Got& o) const {
    return cs != o.cs || type != o.type || stream_id != o.stream_id || timestamp != o.timestamp ||
           body != o.body;
  }
};

class FuzzReader : public RTMPParse {
 public:
  // Media bodies held at once before the oldest goes back to the pool.
  static constexpr size_t kHeld = 6;

  std::vector<Got> got;
  std::string fault;

  ~FuzzReader() override {
    for (SharedBuffer* buf : m_held) put_shared_cache(buf);
  }

  std::string get_info(bool) override { return "fuzz-reader"; }
  void flush_data(bool) override {}
  int put_data(SharedBuffer*, bool) override { return -1; }

  void handle_message(RtmpMessage* msg, unsigned cs, bool& keep) override {
    const SharedBuffer* body = msg->body;
    got.push_back(
        Got{cs, msg->type_id, msg->stream_id, msg->timestamp,
            std::string(reinterpret_cast<const char*>(body->payload_data), body->used_bytes)});
    if (body->used_bytes != msg->length) abort();  // handed over before it was whole
    if (msg->type_id == 1) {
      if (body->used_bytes < 4) throw std::runtime_error("not enough data(set chunk size)");
      if (!set_in_chunk_size(read_be32(body->payload_data)))
        throw std::runtime_error("bad chunk size");
    } else if (msg->type_id == 8 || msg->type_id == 9) {
      keep = true;
      m_held.push_back(msg->body);
      if (m_held.size() > kHeld) {
        put_shared_cache(m_held.front());
        m_held.pop_front();
      }
    }
  }

  // False once the reader refused the stream; it gets nothing more after that.
  bool feed(const uint8_t* bytes, size_t n) {
    if (n > 0 && recv_ring.writeRingbuffer(bytes, n) < 0) abort();
    try {
      parse_message();
    } catch (const std::runtime_error& e) {
      fault = e.what();
      return false;
    }
    return true;
  }

  uint64_t partial_bytes() const { return partial_bytes_; }
  size_t partial_streams() const { return partial_streams_; }

 private:
  std::deque<SharedBuffer*> m_held;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The reader's pools are guarded by State Threads mutexes, which need the library set up.
  static const bool st_ready = st_init() == 0;
  if (!st_ready) abort();
  if (size < 1) return 0;
  const size_t splits = (data[0] & 7) + 1;
  if (size < 1 + splits) return 0;
  const uint8_t* sizes = data + 1;
  const uint8_t* stream = data + 1 + splits;
  const size_t length = size - 1 - splits;

  FuzzReader pieces;
  size_t at = 0;
  for (size_t i = 0; at < length; ++i) {
    const size_t step = sizes[i % splits];
    const size_t n = step == 0 || step > length - at ? length - at : step;
    const bool ok = pieces.feed(stream + at, n);
    at += n;
    if (!ok) break;
  }

  FuzzReader whole;
  whole.feed(stream, length);

  if (pieces.got.size() != whole.got.size() || pieces.fault != whole.fault) abort();
  for (size_t i = 0; i < whole.got.size(); ++i)
    if (pieces.got[i] != whole.got[i]) abort();
  if (whole.fault.empty() && (pieces.partial_bytes() != whole.partial_bytes() ||
                              pieces.partial_streams() != whole.partial_streams()))
    abort();
  return 0;
}
