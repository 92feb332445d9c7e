#pragma once
// The RTMP side of a stream as RTP: what its sequence headers describe (the media of the
// stream's description, the parameter sets and the AAC config), and each coded frame read into
// NAL units or an AAC payload with its RTP time, then packetised into a run, a key frame behind
// the stream's current parameter sets. It holds no players and sends nothing: the RTSP attachment
// (rtsp/rtsp_application.h) decides which runs are made and who gets them.
#include <cstdint>
#include <string>
#include <vector>

#include "media/decoder_config.h"
#include "rtsp/rtmp_to_rtp.h"
#include "rtsp/rtp_run.h"
#include "rtsp/sdp_parse.h"

class SharedBuffer;
struct FlvFrame;

class RtmpFramePacker {
 public:
  // One coded frame, read into the packer's units: its RTP time and payload type, and whether it
  // is a key frame.
  struct Frame {
    uint32_t ts = 0;
    uint16_t pt = 0;
    bool key = false;
  };

  // The SSRC every packet carries.
  void set_ssrc(uint32_t ssrc) { packer_.set_ssrc(ssrc); }
  uint32_t ssrc() const { return packer_.get_ssrc(); }

  // ---- the sequence headers
  // A publisher of the RTSP side took the stream: whatever the RTMP side described is gone.
  void forget();
  // An AAC header (already checked to be one): the description's audio medium is written anew
  // from it, unless it is the header described already. True when the description changed.
  bool describe_audio(const AudioDecoderConfig& config, CSdpParse& sdp);
  // An H.264 or H.265 header that was read without error: the same for the video medium.
  bool describe_video(const VideoDecoderConfig& config, CSdpParse& sdp);
  bool has_audio() const { return audio_described_; }
  bool has_video() const { return video_kind_ >= 0; }
  // The AAC header's sample rate (the audio track's RTP clock), 0 before one.
  uint32_t audio_rate() const { return audio_rate_; }
  bool h265() const { return video_kind_ == 1; }
  // The codec of a video message is the one the description announces: a picture of the other
  // is not one its players can decode.
  bool announces(const FlvFrame& video) const;

  // ---- the frames
  // Reads one frame of the feed. False for a message that is no frame the description announces.
  bool audio_frame(const SharedBuffer* msg, Frame& out);
  bool video_frame(const SharedBuffer* msg, Frame& out);
  // Packetises the frame read last into `run`, numbered by `numbering`: a key frame's picture
  // behind the stream's parameter sets.
  void pack(bool video, const Frame& frame, Brennavoltique::send_rtp_data& numbering,
            Brennavoltique::RtpRun* run);

 private:
  Brennavoltique::RTMP2Rtp packer_;
  bool audio_described_ = false;
  int video_kind_ = -1;  // 0 H.264, 1 H.265
  int nal_length_ = 4;
  uint32_t audio_rate_ = 0;
  std::string audio_header_;                     // the sequence header the description holds
  Brennavoltique::param_sets sets_;              // the current parameter sets
  std::vector<Brennavoltique::nal_span> units_;  // the frame read last, reused per frame
};
