#pragma once
// The consumers of a stream that belong to the other sides, as the stream hub sees them: HTTP-FLV
// and WebSocket-FLV sessions (HTTP side), the HLS and DASH packagers (packaging side) and the
// RTMP-fed RTSP output (RTSP side). Those sides implement these interfaces; the hub includes
// nothing of them. Which class serves an output is told to the hub once at start-up
// (set_hub_outputs): the program entry wires the real ones, tests wire recording fakes.
//
// The per-consumer rules of the fan-out (which header first, from which frame on, reference or
// copy) are not here: they are one table in hub/consumer_rules.h.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "rtmp/rtmp_amf.h"

class SharedBuffer;
class RTMPApplication;

// One HTTP-FLV or WebSocket-FLV session (HTTPSession). The hub borrows it.
class HubFlvSession {
 public:
  virtual ~HubFlvSession() = default;
  // Records the hub that feeds it (null when it is detached).
  virtual void set_application(RTMPApplication* app) = 0;
  // One whole message (18 metadata, 8 AAC header, 9 video header) as an FLV tag. 0.
  virtual int put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) = 0;
  // One frame. 0: queued by reference (the hub adds one reference, which the session gives back
  // through the hub's recycle_buffer); 1: written as a copy; -1: not taken (dropped).
  virtual int put_data(SharedBuffer* buffer, bool flush) = 0;
  // Wakes the sender for whatever is queued (the stream ended: no later frame will).
  virtual void flush_queued() = 0;
  virtual std::string get_info() = 0;
  // Its FLV writer's sequence-header-sent flags, which the hub reads and sets.
  virtual bool is_aachdr() const = 0;
  virtual void has_aachdr(bool on) = 0;
  virtual bool is_spspps() const = 0;
  virtual void has_spspps(bool on) = 0;
};

// What the HLS and DASH packagers and the RTSP output have in common: they take the stream's
// sequence headers themselves (is_aachdr/is_spspps tell whether they accepted one) and frames.
class HubMediaOutput {
 public:
  virtual ~HubMediaOutput() = default;
  virtual bool is_aachdr() const = 0;
  virtual bool is_spspps() const = 0;
  virtual int put_aachdr(const std::string& header) = 0;
  virtual int put_spspps(uint8_t codec_id, const std::string& header) = 0;
  // 0 when it took the frame.
  virtual int put_data(SharedBuffer* buffer, bool unused) = 0;
  virtual std::string get_info() = 0;
};

// An HLS or DASH packager (HTTPHls, HTTPDash). The hub owns it; it gives every frame it took back
// through the hub's recycle_buffer, also from its destructor.
class HubPackager : public HubMediaOutput {
 public:
  virtual int add_track(const amf_object_t& metadata) = 0;
};

// The RTMP-fed RTSP output (RTSPSession). The hub owns it and closes it before deleting it.
class HubRtspOutput : public HubMediaOutput {
 public:
  // Registers as the RTSP publisher of its URL; false when the RTSP side refuses.
  virtual bool rtmp_ready() = 0;
  virtual void close() = 0;
  virtual int get_player_count() = 0;
};

// Makers of the hub's outputs. An empty maker makes no output of that kind.
struct HubOutputMakers {
  std::function<std::unique_ptr<HubPackager>(const std::string& url, bool vod,
                                             RTMPApplication* hub)>
      hls;
  std::function<std::unique_ptr<HubPackager>(const std::string& url, bool vod,
                                             RTMPApplication* hub)>
      dash;
  std::function<std::unique_ptr<HubRtspOutput>(const std::string& url)> rtsp;
};

// Installs the makers every hub uses from then on (start-up, before any stream).
void set_hub_outputs(const HubOutputMakers& makers);
const HubOutputMakers& hub_outputs();
