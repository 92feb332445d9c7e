#pragma once
// STAND-INS for the RTSP side, until it lands: the start/stop lines and an RTMP-fed RTSP output
// that the RTSP side never accepts (rtmp_ready is false), so the hub closes and deletes it at once
// and no stream has an RTSP output yet. Delete this pair when the real RTSP server replaces it.
#include <cstdint>
#include <string>

#include "hub/hub_outputs.h"

class SharedBuffer;

class RTSPManager {
 public:
  std::string start();
  std::string stop();
  // The RTSP block of the statistics page; no RTSP connection exists yet.
  std::string dump_info();
};

extern RTSPManager rtspManager;

class RTSPSession : public HubRtspOutput {
 public:
  explicit RTSPSession(const std::string& url) : url_(url) {}
  // Registers as the RTSP publisher of the URL: refused until the RTSP side exists.
  bool rtmp_ready() override { return false; }
  void close() override {}
  bool is_aachdr() const override { return aachdr_; }
  bool is_spspps() const override { return spspps_; }
  int put_aachdr(const std::string& hdr) override;
  int put_spspps(uint8_t codec_id, const std::string& hdr) override;
  // Refuses every frame (-3) and keeps nothing.
  int put_data(SharedBuffer* buffer, bool unused) override;
  std::string get_info() override;
  int get_player_count() override { return 0; }

 private:
  std::string url_;
  bool aachdr_ = false;
  bool spspps_ = false;
};
