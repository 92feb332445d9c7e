#pragma once
// Process-wide settings. Every value starts compiled in, the command line overwrites a few, and
// "config.xml" in the working directory overwrites whatever it holds, once at start-up. After that
// nothing writes them (only the low-memory flag changes at run time), so readers need no lock.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "config/settings_table.h"

// Overrides and relay targets of one virtual host (`is_url` false) or one stream URL (`is_url`
// true).
struct RTMP_vhost {
  std::string name;     // virtual-host name or stream URL; also the key in RTMPConfig::mForwardUrl
  std::string rewrite;  // tcUrl rewrite rule of the relay forwards; empty when not given
  bool is_url = false;
  // Each output flag is honoured only when its *_set twin says the entry holds it; otherwise the
  // stream keeps the global default.
  bool flv_set = false;
  bool flv = false;
  bool hls_set = false;
  bool hls = false;
  bool dash_set = false;
  bool dash = false;
  bool rtsp_set = false;
  bool rtsp = false;
  std::deque<std::string> forwards;  // relay targets, each "host:port", in file order
};

// One gateway: where its RTMP publish link connects and where its HTTP side listens.
struct RTMP_webrtc {
  std::string rtmp;
  std::string http;
};

using WebRtcHosts = std::deque<RTMP_webrtc>;
using VhostMap = std::unordered_map<std::string, RTMP_vhost>;

class RTMPConfig {
 public:
  RTMPConfig() = delete;

  // The settings, each a static member; config/settings_table.h gives each its element, type,
  // compiled-in value and rule, with a line on what it is for.
#define MV_DECLARE_SETTING(type, member, section, element, initial, rule, arg) static type member;
  MV_SETTINGS(MV_DECLARE_SETTING)
#undef MV_DECLARE_SETTING

  // Reads "config.xml" in the working directory. The HLS/DASH root first becomes the working
  // directory + "/", whether or not the file exists; a missing file keeps every value. Returns
  // false, with a line for each reason, when start-up must stop: the working directory cannot be
  // read (an empty root would put files under "/"), the file is there but cannot be read or is not
  // well-formed (the parser's reason, line and column), or a value is not valid for its element (a
  // port outside 1-65535, a number that is not one, a boolean other than true or false; the
  // element's path and the value). Elements the loader does not read get a warning line each.
  [[nodiscard]] static bool loadConfig();
  // The same from a given file.
  [[nodiscard]] static bool loadConfigFile(const std::string& path);

  // Reads the six paths of the <ssl> section of "config.xml" (or of the given file).
  // 0; 1 when there is no such file (every path keeps its value, as for an absent key); -1 when
  // the file cannot be loaded or has no root element <config>. Absent keys keep their paths.
  // Quiet: the settings loader has judged the same file.
  static int loadSslConfig();
  static int loadSslConfigFile(const std::string& path);

  // Every member back to its compiled-in value, containers emptied (tests restore with this).
  static void resetDefaults() {
#define MV_RESET_SETTING(type, member, section, element, initial, rule, arg) member = type{initial};
    MV_SETTINGS(MV_RESET_SETTING)
#undef MV_RESET_SETTING
  }

  // The command line's setters: each stores its value by its row's rule (settings_table.h).
  static void set_rtmpport(uint16_t port);
  static void set_shrinksize(int n);
  static void set_outchunksize(int n);
};
