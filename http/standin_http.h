#pragma once
// STAND-INS for the HTTP side and the HLS/DASH packagers, until those subsystems land. Only what
// the RTMP side needs of them is here: the start/stop lines, the authorisation entry (which hands
// over to the real client in http_auth.h), and packagers and FLV sessions that the stream hub can
// attach and feed through its interfaces (hub/hub_outputs.h). The packagers refuse every frame
// (-3) and therefore never hold a buffer; they never call back into the hub from put_data.
// Delete this pair when the real HTTP side and packagers replace it.
#include <cstdint>
#include <memory>
#include <string>

#include "hub/hub_outputs.h"
#include "rtmp/rtmp_amf.h"

class RTMPApplication;
class SharedBuffer;
class HTTPDash;

class HTTPManager {
 public:
  // Prints the start lines of the HTTP side; "the http server disable\r\n" when it is off.
  std::string start();
  std::string stop();
  // Asks the authorisation service whether a client may proceed (ask_auth_service).
  bool auth_url(const std::string& kind, const std::string& role, const std::string& path);
  // The DASH packagers register here; the stand-in has no worker that would run them.
  void add_dash(HTTPDash*) {}
  void del_dash(HTTPDash*) {}
};

extern HTTPManager httpManager;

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

 private:
  RTMPApplication* app_ = nullptr;
  CHttpFlv flv_;
};

// The HLS packager: accepts headers, refuses every frame, until the real one lands.
class HTTPPackagerStandin : public HubPackager {
 public:
  bool is_aachdr() const override { return aachdr_; }
  bool is_spspps() const override { return spspps_; }
  int put_aachdr(const std::string& hdr) override;
  int put_spspps(uint8_t codec_id, const std::string& hdr) override;
  int put_data(SharedBuffer* buffer, bool unused) override;
  int add_track(const amf_object_t&) override { return 0; }
  std::string get_info() override;

 protected:
  // `tag` and `secure_tag` name the packager in log and info lines (plain and TLS HTTP side);
  // `index` is the playlist or manifest file under the stream's directory.
  HTTPPackagerStandin(const char* tag, const char* secure_tag, const char* index,
                      const std::string& url, bool vod, RTMPApplication* app);

 private:
  const char* tag_;
  const char* secure_tag_;
  const char* index_;
  std::string url_;
  bool vod_;
  RTMPApplication* app_;
  bool aachdr_ = false;
  bool spspps_ = false;
  uint64_t drops_ = 0;
};

class HTTPHls : public HTTPPackagerStandin {
 public:
  HTTPHls(const std::string& url, bool vod, RTMPApplication* app);
};
