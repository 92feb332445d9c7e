#pragma once
// Fixtures of the chunk-engine tests: a parser that records every message it is handed, byte
// builders for hand-written chunk streams, and a guard that restores the settings a test changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "rtmp/chunk_stream.h"
#include "runtime/byte_order.h"
#include "config/rtmp_config.h"
#include "unit/net/net_test_util.h"

namespace enginetest {

// One message as the parser handed it over.
struct Got {
  unsigned cs = 0;
  uint8_t type = 0;
  uint32_t sid = 0;
  uint64_t ts = 0;
  std::string body;
  bool operator==(const Got& o) const {
    return cs == o.cs && type == o.type && sid == o.sid && ts == o.ts && body == o.body;
  }
};

inline std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{cs " << g.cs << ", type " << int(g.type) << ", sid " << g.sid << ", ts " << g.ts
            << ", " << g.body.size() << " bytes}";
}

// A chunk-stream peer that records messages and applies the peer's Set Chunk Size as a session
// does.
class RecordingParser : public RTMPParse {
 public:
  std::vector<Got> got;

  std::string get_info(bool) override { return "test-parser"; }
  void flush_data(bool) override {}
  int put_data(SharedBuffer* buf, bool force) override {
    return put_shared_buffer(buf, force) ? 0 : -1;
  }
  void handle_message(RtmpMessage* msg, unsigned cs, bool& keep) override {
    Got g;
    g.cs = cs;
    g.type = msg->type_id;
    g.sid = msg->stream_id;
    g.ts = msg->timestamp;
    g.body.assign(reinterpret_cast<const char*>(msg->body->payload_data), msg->body->used_bytes);
    got.push_back(g);
    if (msg->type_id == 1 && msg->body->used_bytes >= 4 &&
        !set_in_chunk_size(read_be32(msg->body->payload_data)))
      throw std::runtime_error("bad chunk size");
    if (keep_next) {
      keep = true;
      kept.push_back(msg->body);
    }
    if (throw_next) throw std::runtime_error("handler fault");
  }
  // Dispatch tests: the handler keeps the next bodies, or fails.
  bool keep_next = false;
  bool throw_next = false;
  std::vector<SharedBuffer*> kept;
  // Appends bytes to the receive buffer and parses; protocol faults propagate.
  void feed(const std::string& bytes) {
    if (!bytes.empty()) {
      ASSERT_GE(recv_ring.writeRingbuffer(bytes.data(), bytes.size()), 0);
    }
    parse_message();
  }
  using RTMPParse::assemble_chunk;
  using RTMPParse::chunk_stream;
  using RTMPParse::ChunkStep;
  using RTMPParse::dispatch_message;
  uint64_t partial_bytes() const { return partial_bytes_; }
  size_t partial_streams() const { return partial_streams_; }
};

// Byte builders for hand-written streams.
inline std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}
inline std::string be24(uint32_t v) {
  return bytes({int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255});
}
inline std::string be32(uint32_t v) {
  return bytes({int(v >> 24) & 255, int(v >> 16) & 255, int(v >> 8) & 255, int(v) & 255});
}
inline std::string le32(uint32_t v) {
  return bytes({int(v) & 255, int(v >> 8) & 255, int(v >> 16) & 255, int(v >> 24) & 255});
}
inline std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + 1) & 0xFF);
  return s;
}

// Restores the send-side settings a test changes.
struct ConfigGuard {
  int16_t pack = RTMPConfig::mPackMode;
  uint32_t chunk = RTMPConfig::mOutChunkSize;
  uint32_t shrink = RTMPConfig::mShrinkSize;
  uint32_t wait_count = RTMPConfig::mWaitCount;
  bool ssl = RTMPConfig::mRtmpSSL;
  bool low_memory = RTMPConfig::mMaxMemory;
  ~ConfigGuard() {
    RTMPConfig::mPackMode = pack;
    RTMPConfig::mOutChunkSize = chunk;
    RTMPConfig::mShrinkSize = shrink;
    RTMPConfig::mWaitCount = wait_count;
    RTMPConfig::mRtmpSSL = ssl;
    RTMPConfig::mMaxMemory = low_memory;
  }
};

}  // namespace enginetest
