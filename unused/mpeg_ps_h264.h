#pragma once
// H.264 out of an MPEG program stream (ISO/IEC 13818-1) carried over RTP, as some cameras and
// surveillance platforms send it: the RTP payloads are joined into packs, each pack is walked
// unit by unit (pack header, system header, program stream map, PES packets), the video PES
// payloads are joined into an Annex-B elementary stream, and that is split into NAL units.
//
// Every length read from the stream is checked against the bytes that are there before it is
// used. Plain bytes in and out: the caller owns its packet slots.
#include <cstdint>
#include <deque>
#include <string>

namespace Brennavoltique {

// One received RTP packet of an MPEG-PS stream: the whole packet (fixed header included) and its
// timestamp in milliseconds.
struct ps_rtp_packet {
  std::string bytes;
  uint32_t timestamp = 0;
};

// One H.264 NAL unit of the stream.
struct ps_h264_unit {
  uint8_t type = 0;        // nal_unit_type, 0 to 31
  uint32_t timestamp = 0;  // the pack's, milliseconds
  std::string bytes;       // header byte included, no start code
};

// The RTP payload of a packet: after the fixed header, the CSRC list and a header extension, and
// before any padding. False when the packet is too short for what its header announces.
bool ps_rtp_payload(const std::string& packet, const uint8_t** payload, int* length);

// Joins the payloads of `in` (one released frame, in sequence order) into packs: a payload that
// begins with a pack start code closes the pack collected so far, which takes the timestamp of the
// packet before it; after the last packet the rest is a pack when it begins with a pack header.
// The packs' video streams are joined and split into NAL units, so a unit that runs across a pack
// boundary stays whole; each unit takes the timestamp of the pack it begins in and is appended to
// `out`. Returns 0.
int get_h264_ps(const std::deque<ps_rtp_packet>& in, std::deque<ps_h264_unit>& out);

// Appends the video elementary stream of one pack to `out`; returns out's length. Audio, private
// and padding PES packets are stepped over; an unknown unit ends the walk with a line.
size_t get_ps_h264(const uint8_t* pack, int length, std::string& out);

// The walk's steps. Each takes the unit at `p` with `length` bytes left in the pack, sets `next`
// and `left` to what follows it and returns `left` (0 when nothing follows); -1 when the unit is
// cut short or malformed. Pes also gives the position and length of the PES payload.
int ProgramStreamPackHeader(const uint8_t* p, int length, const uint8_t** next, int* left);
int ProgramShHead(const uint8_t* p, int length, const uint8_t** next, int* left);
int ProgramStreamMap(const uint8_t* p, int length, const uint8_t** next, int* left);
int Pes(const uint8_t* p, int length, const uint8_t** next, int* left, const uint8_t** payload,
        int* payload_length);

}  // namespace Brennavoltique
