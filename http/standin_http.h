#pragma once
// STAND-IN for the HTTP session until the real one lands: an FLV session the stream hub can attach
// and feed through its interface (hub/hub_outputs.h). Delete this pair when it is replaced.
#include <cstdint>
#include <memory>
#include <string>

#include "hub/hub_outputs.h"
#include "rtmp/rtmp_amf.h"

class RTMPApplication;
class SharedBuffer;


// The FLV writer's header flags of an HTTP-FLV/WebSocket-FLV session.
class CHttpFlv {
 public:
  bool is_aachdr() const { return aachdr_; }
  void has_aachdr(bool on) { aachdr_ = on; }
  bool is_spspps() const { return spspps_; }
  void has_spspps(bool on) { spspps_ = on; }

 private:
  bool aachdr_ = false;
  bool spspps_ = false;
};

// One HTTP connection as the hub sees it. Nothing creates one until the HTTP server exists.
class HTTPSession : public HubFlvSession {
 public:
  void set_application(RTMPApplication* app) override { app_ = app; }
  int put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) override;
  int put_data(SharedBuffer* buffer, bool flush) override;
  std::string get_info() override;
  bool is_aachdr() const override { return flv_.is_aachdr(); }
  void has_aachdr(bool on) override { flv_.has_aachdr(on); }
  bool is_spspps() const override { return flv_.is_spspps(); }
  void has_spspps(bool on) override { flv_.has_spspps(on); }
  CHttpFlv& flv() { return flv_; }
  // The packaging worker's answer to a queued playlist request (none yet).
  void send_m3u8() {}

 private:
  RTMPApplication* app_ = nullptr;
  CHttpFlv flv_;
};

