#pragma once
// A publisher or a player of an RTSP stream's hub (rtsp/rtsp_application.h), as the hub sees it:
// what the hub calls on it while it moves media and answers PLAYs. The connections of the RTSP
// listener and the RTMP-fed output (RTSPSession) implement it; the hub knows them only through it,
// so the hub and the sessions that call it do not call each other back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtmp/log_viewer.h"

class RTSPApplication;
class RTSPTcpData;
class ViewerLog;

class RTSPMember : public LogViewer {
 public:
  ~RTSPMember() override = default;

  // ---- either role
  // The hub it joined (null once it left).
  virtual void set_application(RTSPApplication* app) = 0;
  // The stream URL it joined (the registry key).
  virtual std::string get_url() const = 0;
  // The RTMP-fed output of an RTMP-published stream (no connection of its own).
  virtual bool is_rtmp() const = 0;

  // ---- a player
  // The shared log of the interleaved channels it plays on over TCP (null: none).
  virtual void set_log(ViewerLog* log) = 0;
  virtual ViewerLog* log() const = 0;
  // Text of its own (an RTCP report on its interleaved channel), ahead of the media it gets
  // next. -1 when its connection is being shut down.
  virtual int push_data(const char* bytes, size_t len) = 0;
  // Its PLAY waits for the stream's next key frame, and the hub's answer to it.
  virtual bool play_waiting() const = 0;
  virtual void answer_play(const std::string& rtp_info) = 0;
  // An RTCP receiver report came from one of its UDP ports (now, on its own clock).
  virtual void report_seen() = 0;

  // ---- the publisher
  // The hub saw its media (resets its idle clock).
  virtual void media_seen() = 0;
  // A TCP publisher: its oldest interleaved frame (or null), and the way back for a frame taken.
  virtual RTSPTcpData* get_data() = 0;
  virtual void put_frame(RTSPTcpData* frame) = 0;
  // The RTMP-fed output: converts everything queued (1 when something was taken), and the decode
  // time of the newest frame of a medium no player joining now is sent any more (false before
  // the first).
  virtual int rtmp_to_rtp() = 0;
  // The RTMP-fed output: a player waits to start; the GOP cache from its newest key frame goes
  // to the hub's catch_up with the next pass that has it.
  virtual void want_cached() {}
  virtual bool newest_frame_ms(bool video, uint64_t& ms) const = 0;
};
