#include "runtime/rtmp_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <pugixml.hpp>

#include "runtime/rtmp_url_text.h"
#include "runtime/diag.h"

// ---- compiled-in values -------------------------------------------------------------------------
// Defaults that correction rules fall back to; named once so the rules and resetDefaults agree.
namespace {
constexpr uint16_t kRtpMinPort = 30000;
constexpr uint16_t kRtpMaxPort = 60000;
constexpr uint32_t kRtpMaxCount = 20000;
constexpr uint16_t kRtmpPort = 1935;
constexpr uint32_t kBlockCount = 3200;
constexpr uint32_t kMinOutChunkSize = 128;  // below this RTMP peers would cut messages too finely
constexpr uint16_t kRtmpAAC = 97;
constexpr uint16_t kRtmpH264 = 96;
constexpr uint16_t kRtmpH265 = 98;
constexpr uint16_t kRtpMaxBuffer = 1460;  // one Ethernet MTU minus IP/UDP/RTP headers
constexpr uint16_t kRtspPort = 554;
// Seconds an RTSP connection may go without a role, and a publisher without media.
constexpr uint32_t kRtspTimeout = 30;
// What all connections together may hold queued for their peers.
constexpr uint64_t kMaxOutputBytes = uint64_t(512) << 20;
// Per client address: connections (a player behind a shared address is one each), and port pairs
// (one per stream it publishes over UDP).
constexpr uint32_t kRtspClientSessions = 256;
constexpr uint32_t kRtspClientPorts = 16;
constexpr uint32_t kRtspSessionTimeout = 60;
constexpr uint16_t kHttpPort = 8080;
constexpr uint16_t kHttpsPort = 8181;
constexpr uint32_t kHttpCache = 8192;
constexpr uint32_t kHttpChunk = 8192;
constexpr uint32_t kFlvBlock = 2048;
constexpr uint32_t kMinDashDuration = 10;
const char kAppLive[] = "live";
const char kAppVod[] = "vod";
const char kConfigFile[] = "config.xml";
const char kRelayDefaultPort[] = ":1935";
}  // namespace

bool RTMPConfig::mElapse = false;
std::string RTMPConfig::mAuthUrl;
std::string RTMPConfig::mNatMap;
uint16_t RTMPConfig::mRtpMinPort = kRtpMinPort;
uint16_t RTMPConfig::mRtpMaxPort = kRtpMaxPort;
uint32_t RTMPConfig::mRtpMaxCount = kRtpMaxCount;

std::string RTMPConfig::mRtmpIP;
uint16_t RTMPConfig::mRtmpPort = kRtmpPort;
bool RTMPConfig::mRtmpSSL = false;
std::string RTMPConfig::mAppLive = kAppLive;
std::string RTMPConfig::mAppVod = kAppVod;
int16_t RTMPConfig::mPackMode = 1;
uint32_t RTMPConfig::mBlockCount = kBlockCount;
uint32_t RTMPConfig::mOutChunkSize = 60000;
uint32_t RTMPConfig::mGopSize = 512;
uint32_t RTMPConfig::mHandshakeTimeout = 10000;
uint32_t RTMPConfig::mRoleTimeout = 30000;
uint32_t RTMPConfig::mMediaTimeout = 30000;
uint32_t RTMPConfig::mStopTimeout = 10000;
uint32_t RTMPConfig::mMaxPartialBytes = 256u << 20;
uint64_t RTMPConfig::mMaxOutputBytes = kMaxOutputBytes;
bool RTMPConfig::mEnableGop = false;
uint32_t RTMPConfig::mHeartbeat = 2;
uint32_t RTMPConfig::mShrinkSize = 512;
uint32_t RTMPConfig::mWaitCount = 8;
uint32_t RTMPConfig::mWaitSleep = 350;
uint32_t RTMPConfig::mWaitChunk = 8192;
uint32_t RTMPConfig::mCodecIdH265 = 12;
bool RTMPConfig::mHasFlv = true;
bool RTMPConfig::mHasHls = true;
bool RTMPConfig::mHasDash = true;
bool RTMPConfig::mHasRtsp = true;
uint16_t RTMPConfig::mRtmpAAC = kRtmpAAC;
uint16_t RTMPConfig::mRtmpH264 = kRtmpH264;
uint16_t RTMPConfig::mRtmpH265 = kRtmpH265;
uint16_t RTMPConfig::mRtpMaxBuffer = kRtpMaxBuffer;

std::deque<RTMP_webrtc> RTMPConfig::mWebRtcHost;

std::string RTMPConfig::mRtspIP;
uint16_t RTMPConfig::mRtspPort = kRtspPort;
bool RTMPConfig::mRtspEnable = true;
bool RTMPConfig::mRtspSSL = false;
bool RTMPConfig::mHasRtmp = false;
uint32_t RTMPConfig::mRtspRoleTimeout = kRtspTimeout;
uint32_t RTMPConfig::mRtspPublishTimeout = kRtspTimeout;
uint32_t RTMPConfig::mRtspClientSessions = kRtspClientSessions;
uint32_t RTMPConfig::mRtspSessionTimeout = kRtspSessionTimeout;
uint32_t RTMPConfig::mRtspClientPorts = kRtspClientPorts;

std::string RTMPConfig::mHttpIP;
uint16_t RTMPConfig::mHttpPort = kHttpPort;
uint16_t RTMPConfig::mHttpsPort = kHttpsPort;
std::string RTMPConfig::mHttpHome;
bool RTMPConfig::mHttpEnable = true;
bool RTMPConfig::mHttpSSL = false;
std::string RTMPConfig::mHttpUser;
std::string RTMPConfig::mHttpPwd;
uint32_t RTMPConfig::mHttpCache = kHttpCache;
uint32_t RTMPConfig::mIOShrink = 24;
uint32_t RTMPConfig::mHttpChunk = kHttpChunk;
uint32_t RTMPConfig::mFlvBlock = kFlvBlock;
std::string RTMPConfig::mHlsRootPath;
int32_t RTMPConfig::mHlsMode = 0;
uint32_t RTMPConfig::mHlsVodCache = 20;
uint32_t RTMPConfig::mHlsLiveCache = 4;
uint32_t RTMPConfig::mHlsSegment = 3;
uint32_t RTMPConfig::mHlsDuration = 5;
uint32_t RTMPConfig::mDashVodCache = 20;
uint32_t RTMPConfig::mDashLiveCache = 8;
uint32_t RTMPConfig::mDashDuration = 15;
int32_t RTMPConfig::mVodMode = 0;
uint32_t RTMPConfig::mVodDuration = 1;

std::unordered_map<std::string, RTMP_vhost> RTMPConfig::mForwardUrl;

std::string RTMPConfig::mSslServerCa;
std::string RTMPConfig::mSslServerKey;
std::string RTMPConfig::mSslServerCert;
std::string RTMPConfig::mSslClientCa;
std::string RTMPConfig::mSslClientKey;
std::string RTMPConfig::mSslClientCert;

bool RTMPConfig::mMaxMemory = false;

void RTMPConfig::resetDefaults() {
  mElapse = false;
  mAuthUrl.clear();
  mNatMap.clear();
  mRtpMinPort = kRtpMinPort;
  mRtpMaxPort = kRtpMaxPort;
  mRtpMaxCount = kRtpMaxCount;
  mRtmpIP.clear();
  mRtmpPort = kRtmpPort;
  mRtmpSSL = false;
  mAppLive = kAppLive;
  mAppVod = kAppVod;
  mPackMode = 1;
  mBlockCount = kBlockCount;
  mOutChunkSize = 60000;
  mGopSize = 512;
  mHandshakeTimeout = 10000;
  mRoleTimeout = 30000;
  mMediaTimeout = 30000;
  mStopTimeout = 10000;
  mMaxPartialBytes = 256u << 20;
  mMaxOutputBytes = kMaxOutputBytes;
  mEnableGop = false;
  mHeartbeat = 2;
  mShrinkSize = 512;
  mWaitCount = 8;
  mWaitSleep = 350;
  mWaitChunk = 8192;
  mCodecIdH265 = 12;
  mHasFlv = mHasHls = mHasDash = mHasRtsp = true;
  mRtmpAAC = kRtmpAAC;
  mRtmpH264 = kRtmpH264;
  mRtmpH265 = kRtmpH265;
  mRtpMaxBuffer = kRtpMaxBuffer;
  mWebRtcHost.clear();
  mRtspIP.clear();
  mRtspPort = kRtspPort;
  mRtspEnable = true;
  mRtspSSL = false;
  mHasRtmp = false;
  mRtspRoleTimeout = kRtspTimeout;
  mRtspPublishTimeout = kRtspTimeout;
  mRtspClientSessions = kRtspClientSessions;
  mRtspSessionTimeout = kRtspSessionTimeout;
  mRtspClientPorts = kRtspClientPorts;
  mHttpIP.clear();
  mHttpPort = kHttpPort;
  mHttpsPort = kHttpsPort;
  mHttpHome.clear();
  mHttpEnable = true;
  mHttpSSL = false;
  mHttpUser.clear();
  mHttpPwd.clear();
  mHttpCache = kHttpCache;
  mIOShrink = 24;
  mHttpChunk = kHttpChunk;
  mFlvBlock = kFlvBlock;
  mHlsRootPath.clear();
  mHlsMode = 0;
  mHlsVodCache = 20;
  mHlsLiveCache = 4;
  mHlsSegment = 3;
  mHlsDuration = 5;
  mDashVodCache = 20;
  mDashLiveCache = 8;
  mDashDuration = 15;
  mVodMode = 0;
  mVodDuration = 1;
  mForwardUrl.clear();
  mSslServerCa.clear();
  mSslServerKey.clear();
  mSslServerCert.clear();
  mSslClientCa.clear();
  mSslClientKey.clear();
  mSslClientCert.clear();
  mMaxMemory = false;
}

// ---- setters ------------------------------------------------------------------------------------

void RTMPConfig::set_rtmpport(uint16_t port) { mRtmpPort = port ? port : kRtmpPort; }
void RTMPConfig::set_shrinksize(int n) { mShrinkSize = static_cast<uint32_t>(n); }
void RTMPConfig::set_outchunksize(int n) {
  // Compared unsigned: a negative argument is a huge size, not a small one.
  mOutChunkSize = static_cast<uint32_t>(n);
  if (mOutChunkSize < kMinOutChunkSize) mOutChunkSize = kMinOutChunkSize;
}
void RTMPConfig::set_rtspport(uint16_t port) { mRtspPort = port ? port : kRtspPort; }
void RTMPConfig::set_rtspenable(bool on) { mRtspEnable = on; }
void RTMPConfig::set_rtsproletimeout(int n) {
  mRtspRoleTimeout = n > 0 ? static_cast<uint32_t>(n) : kRtspTimeout;
}
void RTMPConfig::set_rtsppublishtimeout(int n) {
  mRtspPublishTimeout = n > 0 ? static_cast<uint32_t>(n) : kRtspTimeout;
}
void RTMPConfig::set_waitcount(int n) { mWaitCount = static_cast<uint32_t>(n); }
void RTMPConfig::set_waitsleep(int n) { mWaitSleep = static_cast<uint32_t>(n); }
void RTMPConfig::set_waitchunk(int n) { mWaitChunk = static_cast<uint32_t>(n); }
void RTMPConfig::set_heartbeat(int n) { mHeartbeat = static_cast<uint32_t>(n); }
void RTMPConfig::set_httpport(uint16_t port) { mHttpPort = port ? port : kHttpPort; }
void RTMPConfig::set_httpsport(uint16_t port) { mHttpsPort = port ? port : kHttpsPort; }
void RTMPConfig::set_httpenable(bool on) { mHttpEnable = on; }
void RTMPConfig::set_httpcache(int n) { mHttpCache = n ? static_cast<uint32_t>(n) : kHttpCache; }
void RTMPConfig::set_httpchunk(int n) { mHttpChunk = n ? static_cast<uint32_t>(n) : kHttpChunk; }
// A configured 0 means "no sensible limit given": 512 frames, more generous than the built-in 24.
void RTMPConfig::set_ioshrink(int n) { mIOShrink = n ? static_cast<uint32_t>(n) : 512; }
void RTMPConfig::set_flvblock(int n) { mFlvBlock = n ? static_cast<uint32_t>(n) : kFlvBlock; }
void RTMPConfig::set_hasflv(bool on) { mHasFlv = on; }
void RTMPConfig::set_hashls(bool on) { mHasHls = on; }
void RTMPConfig::set_hasdash(bool on) { mHasDash = on; }
void RTMPConfig::set_hasrtsp(bool on) { mHasRtsp = on; }
void RTMPConfig::set_hlsmode(int n) { mHlsMode = n ? 1 : 0; }
void RTMPConfig::set_hlsvodcache(int n) { mHlsVodCache = n ? static_cast<uint32_t>(n) : 30; }
void RTMPConfig::set_hlslivecache(int n) { mHlsLiveCache = n ? static_cast<uint32_t>(n) : 4; }
void RTMPConfig::set_hlssegment(int n) { mHlsSegment = n ? static_cast<uint32_t>(n) : 3; }
void RTMPConfig::set_hlsduration(int n) { mHlsDuration = n ? static_cast<uint32_t>(n) : 5; }
void RTMPConfig::set_dashvodcache(int n) { mDashVodCache = n ? static_cast<uint32_t>(n) : 20; }
void RTMPConfig::set_dashlivecache(int n) { mDashLiveCache = n ? static_cast<uint32_t>(n) : 8; }
void RTMPConfig::set_dashduration(int n) {
  mDashDuration = static_cast<uint32_t>(n);
  if (mDashDuration < kMinDashDuration) mDashDuration = kMinDashDuration;
}
void RTMPConfig::set_vodmode(int n) { mVodMode = (n == 1) ? 1 : 0; }
void RTMPConfig::set_vodduration(int n) { mVodDuration = n ? static_cast<uint32_t>(n) : 3; }

// ---- reading the file ---------------------------------------------------------------------------

namespace {

// Surrounding white space of element text is dropped, so an indented value reads as written.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_trim_pcdata;

// Only the first element of a name counts: a repeated element further down is never seen.
bool elem_text(const pugi::xml_node& parent, const char* name, std::string& out) {
  pugi::xml_node node = parent.child(name);
  if (!node) return false;
  out = node.text().get();
  return true;
}

// Numbers read like strtoul in base 10 (leading blanks skipped, digits up to the first other
// character, no digits gives 0, a leading "-" negates modulo 2^64); callers cut to their width.
uint64_t to_number(const char* text) { return std::strtoull(text, nullptr, 10); }
uint64_t to_number(const std::string& text) { return to_number(text.c_str()); }

// Only the exact text "true" is true: True, 1 and yes are not.
bool to_bool(const std::string& text) { return text == "true"; }

// Each helper stores the element's value when the element exists and leaves the member otherwise.
bool read_text(const pugi::xml_node& parent, const char* name, std::string& member) {
  return elem_text(parent, name, member);
}

bool read_bool(const pugi::xml_node& parent, const char* name, bool& member) {
  std::string text;
  if (!elem_text(parent, name, text)) return false;
  member = to_bool(text);
  return true;
}

bool read_u32(const pugi::xml_node& parent, const char* name, uint32_t& member) {
  std::string text;
  if (!elem_text(parent, name, text)) return false;
  member = static_cast<uint32_t>(to_number(text));
  return true;
}

template <typename Arg>
void read_with(const pugi::xml_node& parent, const char* name, void (*setter)(Arg)) {
  std::string text;
  if (!elem_text(parent, name, text)) return;
  setter(static_cast<Arg>(to_number(text)));
}

void read_bool_with(const pugi::xml_node& parent, const char* name, void (*setter)(bool)) {
  std::string text;
  if (elem_text(parent, name, text)) setter(to_bool(text));
}

// A missing or unreadable file is simply no file: built-in and command-line values stand. A file
// that is there but broken is worth one line, because the operator believes it is in force.
bool load_document(pugi::xml_document& doc, const char* path) {
  pugi::xml_parse_result res = doc.load_file(path, kParseOptions);
  if (res) return true;
  if (res.status != pugi::status_file_not_found && res.status != pugi::status_io_error) {
    diag("%s is not well-formed (%s at offset %ld), its settings are ignored", path,
         res.description(), static_cast<long>(res.offset));
  }
  doc.reset();
  return false;
}

bool parse_document(pugi::xml_document& doc, const std::string& xml) {
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kParseOptions);
  if (res) return true;
  diag("config text is not well-formed (%s at offset %ld), its settings are ignored",
       res.description(), static_cast<long>(res.offset));
  doc.reset();
  return false;
}

// The working directory followed by "/", or an empty text when it cannot be read. No length cap:
// a deep directory must not silently turn into "/".
std::string working_dir_slash() {
  char* cwd = ::getcwd(nullptr, 0);
  if (cwd == nullptr) return std::string();
  std::string dir(cwd);
  std::free(cwd);
  if (dir.empty()) return std::string();
  return dir + "/";
}

// The pool hands out RTP/RTCP port pairs from [min, max); a missing or zero minimum would make it
// hand out port 0, so such a range falls back to the built-in one like any inverted range.
void load_rtp_pool(const pugi::xml_node& config) {
  pugi::xml_node rtp = config.child("rtp");
  if (!rtp) return;
  RTMPConfig::mRtpMinPort = static_cast<uint16_t>(to_number(rtp.attribute("min").as_string()));
  RTMPConfig::mRtpMaxPort = static_cast<uint16_t>(to_number(rtp.attribute("max").as_string()));
  RTMPConfig::mRtpMaxCount = static_cast<uint32_t>(to_number(rtp.attribute("que").as_string()));
  if (RTMPConfig::mRtpMinPort == 0 || RTMPConfig::mRtpMinPort >= RTMPConfig::mRtpMaxPort) {
    RTMPConfig::mRtpMinPort = kRtpMinPort;
    RTMPConfig::mRtpMaxPort = kRtpMaxPort;
  }
  if (RTMPConfig::mRtpMaxCount == 0) RTMPConfig::mRtpMaxCount = kRtpMaxCount;
}

// Socket buffer sizes are looked up for compatibility with existing files and not applied.
void loadSock(const pugi::xml_node& config) {
  pugi::xml_node sock = config.child("sock");
  if (!sock) return;
  (void)sock.child("recvbuffer");
  (void)sock.child("sendbuffer");
}

// A payload-type attribute that is absent (or empty) keeps the member's value: only the attributes
// written in the file change anything.
void read_payload_type(const pugi::xml_node& rtp, const char* name, uint16_t& member) {
  const char* text = rtp.attribute(name).as_string();
  if (*text == '\0') return;
  member = static_cast<uint16_t>(to_number(text));
}

void loadRtmp(const pugi::xml_node& config) {
  pugi::xml_node rtmp = config.child("rtmp");
  if (!rtmp) return;
  read_text(rtmp, "ip", RTMPConfig::mRtmpIP);
  read_with<uint16_t>(rtmp, "port", &RTMPConfig::set_rtmpport);
  read_bool(rtmp, "ssl", RTMPConfig::mRtmpSSL);
  if (read_text(rtmp, "live", RTMPConfig::mAppLive) && RTMPConfig::mAppLive.empty())
    RTMPConfig::mAppLive = kAppLive;
  std::string text;
  if (elem_text(rtmp, "packmode", text)) {
    int16_t mode = static_cast<int16_t>(to_number(text));
    RTMPConfig::mPackMode = (mode == 1 || mode == 2) ? mode : 2;
  }
  if (read_u32(rtmp, "blockcount", RTMPConfig::mBlockCount) && RTMPConfig::mBlockCount == 0)
    RTMPConfig::mBlockCount = kBlockCount;
  read_with<int>(rtmp, "chunksize", &RTMPConfig::set_outchunksize);
  read_u32(rtmp, "gopsize", RTMPConfig::mGopSize);
  read_bool(rtmp, "gopenable", RTMPConfig::mEnableGop);
  read_u32(rtmp, "handshaketimeout", RTMPConfig::mHandshakeTimeout);
  read_u32(rtmp, "roletimeout", RTMPConfig::mRoleTimeout);
  read_u32(rtmp, "mediatimeout", RTMPConfig::mMediaTimeout);
  read_u32(rtmp, "stoptimeout", RTMPConfig::mStopTimeout);
  read_u32(rtmp, "maxpartialbytes", RTMPConfig::mMaxPartialBytes);
  read_with<int>(rtmp, "heartbeat", &RTMPConfig::set_heartbeat);
  read_with<int>(rtmp, "shrinkesize",
                 &RTMPConfig::set_shrinksize);  // spelled so in every existing file
  read_with<int>(rtmp, "waitcount", &RTMPConfig::set_waitcount);
  read_with<int>(rtmp, "waitsleep", &RTMPConfig::set_waitsleep);
  read_with<int>(rtmp, "waitchunk", &RTMPConfig::set_waitchunk);
  read_u32(rtmp, "codech265", RTMPConfig::mCodecIdH265);
  read_bool_with(rtmp, "hasflv", &RTMPConfig::set_hasflv);
  read_bool_with(rtmp, "hashls", &RTMPConfig::set_hashls);
  read_bool_with(rtmp, "hasdash", &RTMPConfig::set_hasdash);
  read_bool_with(rtmp, "hasrtsp", &RTMPConfig::set_hasrtsp);
  pugi::xml_node rtp = rtmp.child("rtp");
  if (rtp) {
    read_payload_type(rtp, "aac", RTMPConfig::mRtmpAAC);
    read_payload_type(rtp, "h264", RTMPConfig::mRtmpH264);
    read_payload_type(rtp, "h265", RTMPConfig::mRtmpH265);
    read_payload_type(rtp, "size", RTMPConfig::mRtpMaxBuffer);
    if (RTMPConfig::mRtpMaxBuffer == 0 || RTMPConfig::mRtpMaxBuffer > kRtpMaxBuffer)
      RTMPConfig::mRtpMaxBuffer = kRtpMaxBuffer;
  }
}

void loadWebRtc(const pugi::xml_node& config) {
  RTMPConfig::mWebRtcHost.clear();
  pugi::xml_node webrtc = config.child("webrtc");
  if (!webrtc) return;
  for (pugi::xml_node host : webrtc.children("host")) {
    RTMP_webrtc entry;
    entry.rtmp = host.attribute("rtmp").as_string();
    entry.http = host.attribute("http").as_string();
    if (entry.rtmp.empty() || entry.http.empty()) continue;
    RTMPConfig::mWebRtcHost.push_back(std::move(entry));
  }
}

void loadRtsp(const pugi::xml_node& config) {
  pugi::xml_node rtsp = config.child("rtsp");
  if (!rtsp) return;
  read_text(rtsp, "ip", RTMPConfig::mRtspIP);
  read_with<uint16_t>(rtsp, "port", &RTMPConfig::set_rtspport);
  read_bool_with(rtsp, "enable", &RTMPConfig::set_rtspenable);
  read_bool(rtsp, "ssl", RTMPConfig::mRtspSSL);
  read_bool(rtsp, "hasrtmp", RTMPConfig::mHasRtmp);
  read_with<int>(rtsp, "roletimeout", &RTMPConfig::set_rtsproletimeout);
  read_with<int>(rtsp, "publishtimeout", &RTMPConfig::set_rtsppublishtimeout);
  read_u32(rtsp, "maxclientsessions", RTMPConfig::mRtspClientSessions);
  read_u32(rtsp, "maxclientports", RTMPConfig::mRtspClientPorts);
  if (read_u32(rtsp, "sessiontimeout", RTMPConfig::mRtspSessionTimeout) &&
      RTMPConfig::mRtspSessionTimeout == 0)
    RTMPConfig::mRtspSessionTimeout = kRtspSessionTimeout;
}

void loadHttp(const pugi::xml_node& config) {
  pugi::xml_node http = config.child("http");
  if (!http) return;
  read_text(http, "ip", RTMPConfig::mHttpIP);
  read_with<uint16_t>(http, "port", &RTMPConfig::set_httpport);
  read_with<uint16_t>(http, "sport", &RTMPConfig::set_httpsport);
  read_text(http, "home", RTMPConfig::mHttpHome);
  read_bool_with(http, "enable", &RTMPConfig::set_httpenable);
  read_bool(http, "ssl", RTMPConfig::mHttpSSL);
  pugi::xml_node cmd = http.child("httpcmd");
  if (cmd) {
    RTMPConfig::mHttpUser = cmd.attribute("user").as_string();
    RTMPConfig::mHttpPwd = cmd.attribute("pwd").as_string();
  }
  read_with<int>(http, "httpcache", &RTMPConfig::set_httpcache);
  read_with<int>(http, "ioshrink", &RTMPConfig::set_ioshrink);
  read_with<int>(http, "httpchunk", &RTMPConfig::set_httpchunk);
  read_with<int>(http, "flvblock", &RTMPConfig::set_flvblock);
  // The packagers create and delete files below this root, so an empty value must not turn into
  // "/": it counts as absent and the working directory stays the root.
  std::string root;
  if (elem_text(http, "hlspath", root) && !root.empty()) RTMPConfig::mHlsRootPath = root + "/";
  read_with<int>(http, "hlsmode", &RTMPConfig::set_hlsmode);
  read_with<int>(http, "hlsvodcache", &RTMPConfig::set_hlsvodcache);
  read_with<int>(http, "hlslivecache", &RTMPConfig::set_hlslivecache);
  read_with<int>(http, "hlssegment", &RTMPConfig::set_hlssegment);
  read_with<int>(http, "hlsduration", &RTMPConfig::set_hlsduration);
  read_with<int>(http, "dashvodcache", &RTMPConfig::set_dashvodcache);
  read_with<int>(http, "dashlivecache", &RTMPConfig::set_dashlivecache);
  read_with<int>(http, "dashduration", &RTMPConfig::set_dashduration);
  read_with<int>(http, "vodmode", &RTMPConfig::set_vodmode);
  read_with<int>(http, "vodduration", &RTMPConfig::set_vodduration);
}

// Reads the body of one <vhost> or <url> entry into the record and stores it unless its name is
// already taken: the first definition wins.
void read_vhost_entry(const pugi::xml_node& node, RTMP_vhost& entry) {
  elem_text(node, "rewrite", entry.rewrite);
  std::string text;
  if (elem_text(node, "hasflv", text)) {
    entry.flv_set = true;
    entry.flv = to_bool(text);
  }
  if (elem_text(node, "hashls", text)) {
    entry.hls_set = true;
    entry.hls = to_bool(text);
  }
  if (elem_text(node, "hasdash", text)) {
    entry.dash_set = true;
    entry.dash = to_bool(text);
  }
  if (elem_text(node, "hasrtsp", text)) {
    entry.rtsp_set = true;
    entry.rtsp = to_bool(text);
  }
  for (pugi::xml_node fwd : node.children("forward")) {
    std::string target = fwd.text().get();
    if (target.empty()) continue;
    // Every stored target holds a port, which the loopback filter at start-up relies on.
    if (target.find(':') == std::string::npos) target += kRelayDefaultPort;
    entry.forwards.push_back(std::move(target));
  }
  std::string name = entry.name;
  RTMPConfig::mForwardUrl.emplace(std::move(name), std::move(entry));
}

// All <vhost> entries go in before all <url> entries, wherever they stand, so a virtual host wins
// a name clash with a URL.
void loadVhost(const pugi::xml_node& config) {
  pugi::xml_node vhosts = config.child("vhosts");
  if (!vhosts) return;
  for (pugi::xml_node node : vhosts.children("vhost")) {
    RTMP_vhost entry;
    entry.is_url = false;
    entry.name = node.attribute("name").as_string();
    if (entry.name.empty()) continue;
    read_vhost_entry(node, entry);
  }
  for (pugi::xml_node node : vhosts.children("url")) {
    RTMP_vhost entry;
    entry.is_url = true;
    entry.name = node.attribute("name").as_string();
    if (entry.name.empty()) continue;
    if (!valid_rtmp_url(entry.name)) {
      diag("vhosts url(%s) invalid.", entry.name.c_str());
      continue;
    }
    read_vhost_entry(node, entry);
  }
}

void apply_document(const pugi::xml_document& doc) {
  pugi::xml_node config = doc.child("config");
  if (!config) return;
  read_bool(config, "elapse", RTMPConfig::mElapse);
  read_text(config, "authurl", RTMPConfig::mAuthUrl);
  uint32_t mib = 0;
  if (read_u32(config, "maxoutputmib", mib) && mib > 0)
    RTMPConfig::mMaxOutputBytes = static_cast<uint64_t>(mib) << 20;
  read_text(config, "natmap", RTMPConfig::mNatMap);
  load_rtp_pool(config);
  loadSock(config);
  loadRtmp(config);
  loadWebRtc(config);
  loadRtsp(config);
  loadHttp(config);
  loadVhost(config);
}

// The HLS/DASH root defaults to the working directory whether or not a file follows. If that
// directory cannot be read, no root is safe to guess, so the load fails and start-up stops.
bool set_default_root() {
  std::string dir = working_dir_slash();
  if (dir.empty()) {
    diag("cannot read the working directory (%s): no safe HLS/DASH root, start-up stops",
         std::strerror(errno));
    return false;
  }
  RTMPConfig::mHlsRootPath = dir;
  return true;
}

void read_ssl_section(const pugi::xml_node& config) {
  pugi::xml_node ssl = config.child("ssl");
  if (!ssl) return;
  elem_text(ssl, "serverca", RTMPConfig::mSslServerCa);
  elem_text(ssl, "serverkey", RTMPConfig::mSslServerKey);
  elem_text(ssl, "servercert", RTMPConfig::mSslServerCert);
  elem_text(ssl, "clientca", RTMPConfig::mSslClientCa);
  elem_text(ssl, "clientkey", RTMPConfig::mSslClientKey);
  elem_text(ssl, "clientcert", RTMPConfig::mSslClientCert);
}

int apply_ssl_document(const pugi::xml_document& doc) {
  pugi::xml_node config = doc.child("config");
  if (!config) return -1;
  read_ssl_section(config);
  return 0;
}

}  // namespace

bool RTMPConfig::loadConfig() { return loadConfigFile(kConfigFile); }

bool RTMPConfig::loadConfigFile(const std::string& path) {
  if (!set_default_root()) return false;
  pugi::xml_document doc;
  if (load_document(doc, path.c_str())) apply_document(doc);
  return true;
}

bool RTMPConfig::loadConfigText(const std::string& xml) {
  if (!set_default_root()) return false;
  pugi::xml_document doc;
  if (parse_document(doc, xml)) apply_document(doc);
  return true;
}

int RTMPConfig::loadSslConfig() { return loadSslConfigFile(kConfigFile); }

int RTMPConfig::loadSslConfigFile(const std::string& path) {
  pugi::xml_document doc;
  if (!load_document(doc, path.c_str())) return -1;
  return apply_ssl_document(doc);
}

int RTMPConfig::loadSslConfigText(const std::string& xml) {
  pugi::xml_document doc;
  if (!parse_document(doc, xml)) return -1;
  return apply_ssl_document(doc);
}
