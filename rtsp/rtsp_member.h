#pragma once
// A publisher or a player of a stream's RTSP attachment (rtsp/rtsp_application.h), as the
// attachment sees it: what it calls on it while it moves media and answers PLAYs. Each connection
// of the RTSP listener (RTSPSession) owns one (RTSPSessionMember), which answers no request; the
// attachment knows the connections only through it, so it and the request side that calls it do
// not call each other back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hub_ports/log_viewer.h"

class RTMPHubLink;
class RTSPApplication;
class RTSPTcpData;
class ViewerLog;

class RTSPMember : public LogViewer {
 public:
  ~RTSPMember() override = default;

  // ---- either role
  // The hub it joined (null once it left).
  virtual void set_application(RTSPApplication* app) = 0;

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
  // Its stream's hub, as the stream registry gave it when it took it as the publisher (null
  // before and once it left): where its frames go.
  virtual RTMPHubLink* hub_link() const = 0;
  // The hub saw its media (resets its idle clock).
  virtual void media_seen() = 0;
  // A TCP publisher: its oldest interleaved frame (or null), and the way back for a frame taken.
  virtual RTSPTcpData* get_data() = 0;
  virtual void put_frame(RTSPTcpData* frame) = 0;
};
