#pragma once
// STAND-IN for the HLS packager, until the real one replaces it. They register with the
// packaging worker like the real packagers (httpManager.add_hls / add_dash when built, del_hls /
// del_dash when destroyed), accept sequence headers, and refuse every frame (-3), so they never hold
// a buffer and their ts_process / dash_process have nothing to do. They never call back into the
// hub from put_data.
//
// The real HLS packager (http/http_hls.h) replaces it: delete this pair then. The DASH packager is
// real already (http/http_dash.h).
#include <cstdint>
#include <string>

#include "hub/hub_outputs.h"
#include "rtmp/rtmp_amf.h"

class RTMPApplication;
class SharedBuffer;

// The stand-in behaviour; the kind gives its log tag and index file.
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

// ---- HLS packager stand-in (replaced by http/http_hls.h) ----------------------------------------

class HTTPHls : public HTTPPackagerStandin {
 public:
  HTTPHls(const std::string& url, bool vod, RTMPApplication* app);
  ~HTTPHls() override;
  // The worker's pass over this packager: the number of queued frames it consumed (none).
  int ts_process() { return 0; }
};
