#pragma once
// STAND-INS for the RTSP side, until it lands: the start/stop lines and an RTMP-fed RTSP output
// that the RTSP side never accepts (rtmp_ready is false), so the hub closes and deletes it at once
// and no stream has an RTSP output yet. Delete this pair when the real RTSP server replaces it.
#include <cstdint>
#include <string>

class SharedBuffer;

class RTSPManager {
 public:
  std::string start();
  std::string stop();
};

extern RTSPManager rtspManager;

class RTSPSession {
 public:
  explicit RTSPSession(const std::string& url) : url_(url) {}
  virtual ~RTSPSession() = default;
  // Registers as the RTSP publisher of the URL: refused until the RTSP side exists.
  bool rtmp_ready() { return false; }
  virtual void close() {}
  bool is_aachdr() const { return aachdr_; }
  bool is_spspps() const { return spspps_; }
  int put_aachdr(const std::string& hdr);
  int put_spspps(uint8_t codec_id, const std::string& hdr);
  // Refuses every frame (-3) and keeps nothing.
  int put_data(SharedBuffer* buffer, bool unused);
  std::string get_info();
  int get_player_count() { return 0; }

 private:
  std::string url_;
  bool aachdr_ = false;
  bool spspps_ = false;
};
