#pragma once
// One H.264 or H.265 access unit put together from the RTP payloads of one timestamp: single NAL
// unit packets, aggregation packets (STAP-A, AP) and fragmentation units (FU-A, FU), as RFC 6184
// and RFC 7798 lay them out. The result is the picture as an avcC/hvcC stream carries it: each
// unit behind a 4-byte big-endian length.
//
// One rule for what travels beside the pictures, whatever packet form it came in:
// - parameter sets (SPS and PPS, and VPS for H.265) are taken out of the picture and kept as the
//   stream's current ones, the latest of each kind winning: an encoder that sends new ones in band
//   is followed, and the access unit that brings a change says so, so that a new sequence header
//   goes out ahead of it. Sets that repeat the current ones (encoders repeat them at every key
//   frame) change nothing;
// - a key picture carries the current sets in front of its units, as an RTMP encoder's key frames
//   do: a decoder that reads the pictures of a container whose description is written once (an
//   fMP4 initialisation segment) follows an encoder whose sets changed, whichever side it
//   published on;
// - access unit delimiters are dropped: each output writes its own where its container needs one;
// - SEI and every other unit stay in the picture, as in the frames an RTMP encoder sends;
// - the unit is a key frame when it holds a random-access picture (nal_random_access); parameter
//   sets alone do not make one.
// A fragmented unit whose fragments do not follow each other without a gap, or that would grow past
// kMaxNalUnitBytes, is dropped whole: a unit with a hole in it would be a broken picture. Plain
// bytes in, bytes out: no socket, no clock.
#include <cstddef>
#include <cstdint>
#include <string>

#include "media/nal_units.h"

class DiagGate;
namespace Brennavoltique {
class RTPStream;
}

// Largest NAL unit put together from fragments; a larger one is dropped. Far above any picture a
// live encoder produces, small enough that a peer cannot make us hold an unbounded unit.
constexpr size_t kMaxNalUnitBytes = 8u << 20;

// One finished access unit.
struct VideoAccessUnit {
  // The units, each behind a 4-byte length; AUDs out, parameter sets only the current ones in
  // front of a key picture.
  std::string frame;
  bool key = false;      // holds a random-access picture
  bool changed = false;  // brought parameter sets that differ from the ones before
  size_t units = 0;      // units of the picture in `frame` (the sets in front not counted)
};

class RtpAccessUnit {
 public:
  explicit RtpAccessUnit(codecId codec = CODEC_H264) : codec_(codec) {}

  // The codec of the payloads and the parameter sets known out of band (the SDP's
  // sprop-parameter-sets); empty ones are learnt from the stream. Starts a new unit.
  void configure(codecId codec, const std::string& vps, const std::string& sps,
                 const std::string& pps);
  // Repeated lines about one peer's bad packets are said once, then counted, through `gate`.
  void set_log(DiagGate* gate) { log_ = gate; }

  // Starts the next access unit (a unit still waiting for its last fragment is dropped).
  void begin();
  // One RTP payload of the current access unit, with the packet's sequence number.
  void add(const uint8_t* payload, size_t len, uint16_t seq);
  // The buffer units are put together in, exchanged with `room` (its bytes do not matter) while
  // no unit is under way: a caller with many assemblers lends each a shared buffer for the time it
  // puts units together, so that none keeps the room of its largest picture for its life.
  void swap_room(std::string& room) { frame_.swap(room); }
  // Ends the current access unit into `out` (its buffer reused). False when it holds no unit
  // for a decoder (only parameter sets, delimiters or broken fragments); `out.changed` still
  // tells whether new parameter sets came.
  bool finish(VideoAccessUnit& out);
  // The next frame `stream` releases, put together into `out`, its time in milliseconds in `ms`:
  // 0 when a frame was released (true of out.units when it holds a picture), -1 when no frame is
  // ready.
  int get_video(Brennavoltique::RTPStream& stream, VideoAccessUnit& out, uint64_t& ms);

  codecId codec() const { return codec_; }
  const std::string& vps() const { return vps_; }
  const std::string& sps() const { return sps_; }
  const std::string& pps() const { return pps_; }
  // Every parameter set the codec needs is known.
  bool complete() const {
    return !sps_.empty() && !pps_.empty() && (codec_ != CODEC_H265 || !vps_.empty());
  }

 private:
  // The unit written at frame_[at] (its 4-byte length slot, then the unit) is whole: it is kept
  // as a picture unit or taken out by the rule above.
  void end_unit(size_t at);
  void put_unit(const uint8_t* unit, size_t len);
  // Each codec's packet forms, read into units: defined with the codec's payloader
  // (rtp/h264_payload.cpp, rtp/h265_payload.cpp), the other half of its payload format.
  void add_h264(const uint8_t* pl, size_t n, uint16_t seq);
  void add_h265(const uint8_t* pl, size_t n, uint16_t seq);
  // One fragmentation unit; `header` bytes of payload header come before the FU header.
  void add_fragment(const uint8_t* pl, size_t n, uint16_t seq, size_t header);
  void drop_fragment();

  codecId codec_;
  std::string vps_, sps_, pps_;
  std::string frame_;
  bool key_ = false;
  bool changed_ = false;
  size_t units_ = 0;
  // The fragmented unit under construction: where its length slot is, and the sequence number
  // its next fragment must carry.
  bool in_fragment_ = false;
  size_t fragment_at_ = 0;
  uint16_t next_seq_ = 0;
  DiagGate* log_ = nullptr;
};
