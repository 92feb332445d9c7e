#pragma once
// The RTP of an RTSP publisher turned into FLV audio and video tag payloads for the RTMP side: one
// reorder stream per medium, frames out through the depacketisers, AAC access units and H.264/H.265
// access units (length-prefixed) handed to two sinks with their FLV parameters, preceded by the
// sequence headers (the AudioSpecificConfig, and the avcC or hvcC record built from the parameter
// sets of the SDP or of the stream). The sinks are plain callables: the RTSP hub binds them to the
// socketless RTMPSession's send_flv_audio and send_flv_video; tests bind them to an FLV writer.
//
// Timing: the first medium starts at 20 ms; the other starts where the first one's times have got
// when its first packet arrives (media time, never the wall clock, so the result does not depend on
// how fast packets come in), and each medium's times never go back. RTP timestamps are unwrapped
// past 2^32. Video times are the RTP times as presentation times, with decode times derived from
// the reorder depth the SPS declares (media/decode_times.h), so that they strictly rise and no
// presentation time is below its decode time, B-frames included. The access units come from the
// one assembler of rtp/rtp_access_unit.h: parameter sets sent in band are followed, a change
// going out as a new sequence header ahead of the frame that brought it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "media/decode_times.h"
#include "media/flv_codec_params.h"
#include "rtp/rtp_access_unit.h"
#include "rtp/aac_payload.h"
#include "rtp/rtp_stream.h"

namespace Brennavoltique {

// Sinks for one FLV audio / video tag payload; their results are not used.
typedef std::function<int(const char* data, size_t len, aacCodec& codec)> rtp_audio_sink;
typedef std::function<int(const char* data, size_t len, avcCodec& codec)> rtp_video_sink;

class RTP2Rtmp {
 public:
  // Packets each medium's reorder stream may hold.
  static constexpr uint32_t kQueueLimit = 20000;
  // Where the first medium starts, in milliseconds.
  static constexpr int64_t kStartMs = 20;
  // A medium's time going back by more than this is a new timeline, not reordering (B-frames).
  static constexpr int64_t kMaxBackJumpMs = 1000;
  // The largest unit-to-unit step taken as the frame interval.
  static constexpr int64_t kMaxIntervalMs = 600;
  // The longest access unit in RTP ticks: 960 or 1024 core samples at an output clock up to
  // eight times the core rate, whatever a description claims.
  static constexpr uint32_t kMaxAuTicks = 8192;

  RTP2Rtmp();
  virtual ~RTP2Rtmp();
  RTP2Rtmp(const RTP2Rtmp&) = delete;
  RTP2Rtmp& operator=(const RTP2Rtmp&) = delete;

  // The AAC track of the SDP: payload type, clock rate (Hz), AU-header size (bits) and the
  // AudioSpecificConfig, handed on whole in the sequence header. False (the audio is then ignored)
  // for a rate of 0, an AU-header size other than 16 (sizelength 13 + indexlength 3, the only
  // layout read) or a config the one reader cannot read; the RTSP side refuses such an ANNOUNCE.
  bool set_aac(uint32_t payload, uint32_t rate, int au_header_bits, const std::string& asc);
  // The video track of the SDP; empty parameter sets are taken from the stream when they arrive.
  void set_h264(uint32_t payload, const std::string& sps, const std::string& pps);
  void set_h265(uint32_t payload, const std::string& vps, const std::string& sps,
                const std::string& pps);

  // Converts one RTP packet. 0, or -1 for a packet that fails the RTP header check.
  int to_rtmp(const char* data, int len, const rtp_audio_sink& audio, const rtp_video_sink& video);
  // The same for a packet checked on its way in (its header is not read again).
  void to_rtmp(const rtp_checked_packet& packet, const rtp_audio_sink& audio,
               const rtp_video_sink& video);
  // The publisher has stopped: the frames each medium still holds back for a later timestamp
  // (its last frame among them) go out to the sinks as they stand.
  void flush(const rtp_audio_sink& audio, const rtp_video_sink& video);

  // Back to the start for the next publisher; the parameter sets, config, bases and AU-header
  // size stay until the next SDP sets them.
  void reset();

  bool video_header_sent() const { return seq_sent_; }
  uint32_t audio_payload() const { return audio_pt_; }
  uint32_t video_payload() const { return video_pt_; }

 private:
  // One medium's outgoing timeline: keeps it from going back, and continues it across a new
  // source (SSRC) or a jump back.
  struct Timeline {
    bool started = false;
    uint32_t generation = 0;
    int64_t offset = 0;  // added to every time after a restart
    int64_t high = 0;    // highest time handed out
    int64_t step = 0;    // the last unit-to-unit step, continued after a restart
    // Moves `t` onto the timeline; true when it had to be rebased.
    bool place(int64_t& t, uint32_t gen, int64_t default_step);
  };
  // Hand over every frame of the medium that is complete (steps of to_rtmp).
  void to_rtmp_aac(const rtp_audio_sink& audio);
  void to_rtmp_video(const rtp_video_sink& video);
  // One released frame's units out to the sink.
  void emit_aac(const rtp_audio_sink& audio);
  void emit_video(const rtp_video_sink& video, uint64_t unit_ms);
  // The reorder depth of the current SPS into the decode-time derivation.
  void follow_sps();
  void start_medium(int medium);
  void announce_audio(const rtp_audio_sink& audio);
  void video_times(uint64_t unit_ms, int64_t& pts, int64_t& dts);
  void send_video(const rtp_video_sink& video, const std::string& header, uint8_t frame_type,
                  int64_t pts, int64_t dts);

  uint32_t audio_pt_ = 0;
  uint32_t video_pt_ = 0;
  bool h265_ = false;
  bool seq_sent_ = false;
  bool header_due_ = true;  // the parameter sets changed since the last sequence header
  int32_t late_offset_ = 0;
  int first_medium_ = 0;  // 0 none yet, 1 audio, 2 video
  int64_t audio_base_ = 0;
  int64_t video_base_ = 0;
  uint32_t audio_clock_ = 0;      // RTP clock rate of the audio, Hz
  uint8_t sound_rate_ = 0;        // FLV SoundRate index
  uint32_t au_ticks_ = 1024;      // RTP clock ticks of one AAC access unit
  bool audio_announced_ = false;  // the audio's sequence header went out
  int au_length_ = 0;
  std::string asc_;
  RTPStream* audio_ = nullptr;
  RTPStream* video_ = nullptr;

  Timeline audio_line_;
  Timeline video_line_;
  DecodeTimes decode_;
  int64_t last_video_ms_ = 0;  // the previous frame's time, for the interval
  int64_t interval_ = 0;

  // Reused between calls so steady streaming allocates nothing per frame.
  AacDepayloader aac_;
  std::vector<aac_data*> aac_units_;
  unit_pool<aac_data> aac_pool_;
  RtpAccessUnit assembler_;
  // The picture handed to the sink; its buffer is borrowed for each pass (see to_rtmp_video).
  VideoAccessUnit au_;
  // What the publisher repeats with every packet or frame is said once, then counted.
  DiagGate log_;
};

}  // namespace Brennavoltique
