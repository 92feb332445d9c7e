#pragma once
// What a publisher's ANNOUNCE describes, read once from its SDP before anything is registered: the
// audio track (AAC as mpeg4-generic) and the video track (H.264 or H.265), each with the control
// text a SETUP URL names it by, its payload type and codec configuration, and the description as
// players will get it (session name and addresses rewritten to this server's). Plain values: no
// socket, no lock.
#include <cstdint>
#include <string>

#include "rtsp/sdp_parse.h"

struct announce_track {
  bool present = false;
  std::string control;  // the "control" attribute after its first ":"
  int payload = 0;      // RTP payload type of the rtpmap
  std::string codec;    // lower-case encoding name
  // audio
  uint32_t rate = 0;
  uint16_t channels = 0;
  std::string asc;  // AudioSpecificConfig, whole
  int au_bits = 0;  // AU-header size in bits
  // video (bare units)
  std::string vps, sps, pps;
};

struct announce_info {
  CSdpParse sdp;  // the description to serve, rewritten
  announce_track audio;
  announce_track video;
  // The refusal is of a configuration that cannot be read (an incomplete AudioSpecificConfig,
  // sprop-parameter-sets that do not decode), not of a codec we do not carry.
  bool malformed = false;
};

// Reads an announced description. False with `why` (a log line's detail: the codec, or what is
// missing) when a medium is not one we carry or could not be routed: an encoding other than
// mpeg4-generic / h264 / h265, a media section without a "control" attribute or a payload type,
// audio and video that share a control text or a payload type, or (`malformed` set) an AAC track
// without a complete AudioSpecificConfig or H.264 parameter sets that cannot be read. `server_ip`
// is written into the origin and connection lines.
bool read_announce(const std::string& text, const std::string& server_ip, announce_info& out,
                   std::string& why);

// Session-name text written in front of "morvalentix" on an announced "s=" line.
extern const char kSdpSessionName[];
