#pragma once
// STAND-IN for the DASH packager, until the real one (http/http_dash.h) replaces it. It registers
// with the packaging worker like the real packager (httpManager.add_dash when built, del_dash when
// destroyed), accepts sequence headers, and refuses every frame (-3), so it never holds a buffer and
// its dash_process has nothing to do. It never calls back into the hub from put_data. The HLS
// packager is the real one (http/http_hls.h). Delete this pair when the DASH packager has landed.
#include <cstdint>
#include <string>

#include "hub/hub_outputs.h"
#include "rtmp/rtmp_amf.h"

class RTMPApplication;
class SharedBuffer;

// What both stand-ins do alike; they differ only in their log tag and index file.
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

// ---- DASH packager stand-in (replaced by http/http_dash.h) --------------------------------------

class HTTPDash : public HTTPPackagerStandin {
 public:
  HTTPDash(const std::string& url, bool vod, RTMPApplication* app);
  ~HTTPDash() override;
  // The worker's pass over this packager: the number of queued frames it consumed (none).
  int dash_process() { return 0; }
};
