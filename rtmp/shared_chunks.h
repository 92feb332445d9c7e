#pragma once
// The RTMP chunks of a SharedBuffer's message. They are built either once for every player (pack
// mode 1, buildSend1: the gather list lives in the buffer and is only read afterwards) or per
// receiver (pack mode 2, buildSend2: the headers go into the receiver's own rtmp_iovec, never into
// the shared buffer, because another receiver's write of the same buffer may still be in flight).
// The buffer keeps the storage; the chunk rules are the protocol's and live here.
#include <sys/uio.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hub_ports/shared_buffer.h"

class RTMPParse;

// One receiver's gather list for one message (pack mode 2). The header bytes it points at are held
// in `bytes`, so the list stays valid while the same SharedBuffer is being built for others.
struct rtmp_iovec {
  uint32_t count = 0;       // valid entries of iovs
  std::vector<iovec> iovs;  // header pieces (into bytes) and payload slices (into the buffer)
  std::vector<uint8_t>
      bytes;  // this receiver's header bytes; never reallocated while iovs point in
};

// What the pack-mode-2 writer last sent on one of its media chunk streams to this peer.
struct rtmp_send_state {
  bool valid = false;  // false: the next message goes out with a format-0 header
  uint64_t timestamp = 0;
  uint64_t length = 0;
  uint32_t delta = 0;  // the delta a format-3 header would repeat
  uint8_t type_id = 0;
  uint32_t stream_id = 0;
};

// The header format (0 to 3) of the next message on a chunk stream whose last message is `st`, and
// the timestamp field it carries (absolute for format 0, else the delta).
uint8_t rtmp_send_format(const rtmp_send_state& st, uint8_t type_id, uint64_t length,
                         uint32_t stream_id, uint64_t timestamp, uint32_t& ts_value);

// Pack mode 1: the shared gather list of `b` (format 0 on chunk stream 4, continuations 0xC4),
// built once by the hub before the buffer reaches any queue; sets kind 2 and the message header.
void buildSend1(SharedBuffer& b, uint32_t chunk_size, uint32_t stream_id);
// Pack mode 2: the chunk list of this message for one receiver, from what that receiver was last
// sent on the chunk stream (formats 0 to 3). Only the receiver's back-step state may change here;
// the receiver records the message itself once it is batched (RTMPParse::update_timestamp).
// `timestamp`: what this receiver is sent it with (its own, or a late joiner's squeezed one);
// `composition`, when set, the composition offset a picture goes out with instead of its own
// (its first body bytes are then written into out.bytes, the rest still shared).
void buildSend2(SharedBuffer& b, uint32_t chunk_size, uint32_t stream_id, RTMPParse* receiver,
                rtmp_iovec& out, uint64_t timestamp, const int32_t* composition = nullptr);
// Appends the message as wire bytes: kind 1 its prebuilt bytes, kind 2 its shared chunk list.
void buildData(const SharedBuffer& b, std::string& out);
// Same, but in pack mode 2 (or `restamped`: sent with `timestamp` instead of its own) a media
// message is chunked for `receiver`, which then records it.
void buildData(SharedBuffer& b, std::string& out, uint32_t stream_id, RTMPParse* receiver,
               uint64_t timestamp, bool restamped, const int32_t* composition = nullptr);

// Latency accounting when `parser` lets go of a buffer another connection made (under the hub's
// timing lock).
void del_elapse(SharedBuffer& b, RTMPParse* parser);
