#include "runtime/rtmp_config.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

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
uint32_t RTMPConfig::mIOShrink = 0;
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
  mIOShrink = 0;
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

// What one load saw. Every element the loader looks for is recorded under its parent, so the
// elements it does not know are exactly those never asked for (a misspelt name is one of them):
// the set of known names is what the loader reads, never a second list to keep in step.
struct LoadState {
  std::map<pugi::xml_node_struct*, std::set<std::string>> asked;
  // Values that are not valid for their element, each a line for the log.
  std::vector<std::string> errors;
};
LoadState* g_load = nullptr;

void note_asked(const pugi::xml_node& parent, const char* name) {
  if (g_load != nullptr) g_load->asked[parent.internal_object()].insert(name);
}

// The section or element `name` of `parent` (the first of that name), noted as known.
pugi::xml_node child(const pugi::xml_node& parent, const char* name) {
  note_asked(parent, name);
  return parent.child(name);
}

std::string where(const pugi::xml_node& parent, const char* name) {
  std::string path = parent.path();
  return path + "/" + name;
}

void invalid(const std::string& where, const std::string& value, const char* wanted) {
  const std::string line = where + " = \"" + value + "\" is not " + wanted;
  if (g_load != nullptr)
    g_load->errors.push_back(line);
  else
    diag("settings: %s", line.c_str());
}

// Only the first element of a name counts: a repeated element further down is never seen.
bool elem_text(const pugi::xml_node& parent, const char* name, std::string& out) {
  pugi::xml_node node = child(parent, name);
  if (!node) return false;
  out = node.text().get();
  return true;
}

// A number is decimal digits only, no sign, no other character, and at most `max`.
bool parse_number(const std::string& text, uint64_t max, uint64_t& out) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (v > max) return false;
  out = v;
  return true;
}

const char* number_up_to(uint64_t max) {
  if (max == UINT32_MAX) return "a number (0-4294967295)";
  if (max == static_cast<uint64_t>(INT32_MAX)) return "a number (0-2147483647)";
  if (max == UINT16_MAX) return "a number (0-65535)";
  return "a number";
}

// The number in element `name`; false when absent, or when it is no number up to `max` (then
// reported and the member keeps its value).
bool elem_number(const pugi::xml_node& parent, const char* name, uint64_t max, uint64_t& out) {
  std::string text;
  if (!elem_text(parent, name, text)) return false;
  if (parse_number(text, max, out)) return true;
  invalid(where(parent, name), text, number_up_to(max));
  return false;
}

// Attributes are read the same way: absent or empty keeps the member.
bool attr_number(const pugi::xml_node& node, const char* name, uint64_t max, uint64_t& out) {
  const std::string text = node.attribute(name).as_string();
  if (text.empty()) return false;
  if (parse_number(text, max, out)) return true;
  invalid(node.path() + "[@" + name + "]", text, number_up_to(max));
  return false;
}

// "true" is true; "false" and an empty element are false. Anything else (True, 1, yes) is
// reported: it used to be read as false, which is never what its writer meant.
bool elem_bool(const pugi::xml_node& parent, const char* name, bool& out) {
  std::string text;
  if (!elem_text(parent, name, text)) return false;
  if (text == "true" || text == "false" || text.empty()) {
    out = text == "true";
    return true;
  }
  invalid(where(parent, name), text, "true or false");
  return false;
}

// Each helper stores the element's value when the element exists and is valid, and leaves the
// member otherwise.
bool read_text(const pugi::xml_node& parent, const char* name, std::string& member) {
  return elem_text(parent, name, member);
}

bool read_bool(const pugi::xml_node& parent, const char* name, bool& member) {
  return elem_bool(parent, name, member);
}

bool read_u32(const pugi::xml_node& parent, const char* name, uint32_t& member) {
  uint64_t v = 0;
  if (!elem_number(parent, name, UINT32_MAX, v)) return false;
  member = static_cast<uint32_t>(v);
  return true;
}

// A listening port: 1-65535.
void read_port(const pugi::xml_node& parent, const char* name, void (*setter)(uint16_t)) {
  std::string text;
  if (!elem_text(parent, name, text)) return;
  uint64_t v = 0;
  if (!parse_number(text, UINT16_MAX, v) || v == 0) {
    invalid(where(parent, name), text, "a port (1-65535)");
    return;
  }
  setter(static_cast<uint16_t>(v));
}

void read_int(const pugi::xml_node& parent, const char* name, void (*setter)(int)) {
  uint64_t v = 0;
  if (elem_number(parent, name, INT32_MAX, v)) setter(static_cast<int>(v));
}

void read_bool_with(const pugi::xml_node& parent, const char* name, void (*setter)(bool)) {
  bool on = false;
  if (elem_bool(parent, name, on)) setter(on);
}

// The line/column of a byte offset, as an editor shows them.
std::string text_position(const std::string& text, ptrdiff_t offset) {
  size_t line = 1, column = 1;
  const size_t end = offset < 0 ? 0 : std::min(text.size(), static_cast<size_t>(offset));
  for (size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

enum class Loaded { kDocument, kNoFile, kBroken };

// A missing file is simply no file: built-in and command-line values stand. A file that is there
// but broken (or unreadable) stops the start with the parser's reason and position, because the
// operator believes it is in force. `report` false keeps it quiet (the TLS paths' loader, whose
// file the settings loader has already judged).
Loaded parse_document(pugi::xml_document& doc, const std::string& xml, const std::string& name,
                      bool report) {
  pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kParseOptions);
  if (res) return Loaded::kDocument;
  if (report)
    diag("%s is not well-formed: %s at %s", name.c_str(), res.description(),
         text_position(xml, res.offset).c_str());
  doc.reset();
  return Loaded::kBroken;
}

Loaded load_document(pugi::xml_document& doc, const char* path, bool report) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return Loaded::kNoFile;
    if (report) diag("%s cannot be read: %s", path, std::strerror(errno));
    return Loaded::kBroken;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return parse_document(doc, bytes.str(), path, report);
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
  pugi::xml_node rtp = child(config, "rtp");
  if (!rtp) return;
  uint64_t min = 0, max = 0, que = 0;
  attr_number(rtp, "min", UINT16_MAX, min);
  attr_number(rtp, "max", UINT16_MAX, max);
  attr_number(rtp, "que", UINT32_MAX, que);
  RTMPConfig::mRtpMinPort = static_cast<uint16_t>(min);
  RTMPConfig::mRtpMaxPort = static_cast<uint16_t>(max);
  RTMPConfig::mRtpMaxCount = static_cast<uint32_t>(que);
  if (RTMPConfig::mRtpMinPort == 0 || RTMPConfig::mRtpMinPort >= RTMPConfig::mRtpMaxPort) {
    RTMPConfig::mRtpMinPort = kRtpMinPort;
    RTMPConfig::mRtpMaxPort = kRtpMaxPort;
  }
  if (RTMPConfig::mRtpMaxCount == 0) RTMPConfig::mRtpMaxCount = kRtpMaxCount;
}

// Socket buffer sizes are looked up for compatibility with existing files and not applied.
void loadSock(const pugi::xml_node& config) {
  pugi::xml_node sock = child(config, "sock");
  if (!sock) return;
  (void)child(sock, "recvbuffer");
  (void)child(sock, "sendbuffer");
}

// A payload-type attribute that is absent (or empty) keeps the member's value: only the attributes
// written in the file change anything.
void read_payload_type(const pugi::xml_node& rtp, const char* name, uint16_t& member) {
  uint64_t v = 0;
  if (attr_number(rtp, name, UINT16_MAX, v)) member = static_cast<uint16_t>(v);
}

void loadRtmp(const pugi::xml_node& config) {
  pugi::xml_node rtmp = child(config, "rtmp");
  if (!rtmp) return;
  read_text(rtmp, "ip", RTMPConfig::mRtmpIP);
  read_port(rtmp, "port", &RTMPConfig::set_rtmpport);
  read_bool(rtmp, "ssl", RTMPConfig::mRtmpSSL);
  if (read_text(rtmp, "live", RTMPConfig::mAppLive) && RTMPConfig::mAppLive.empty())
    RTMPConfig::mAppLive = kAppLive;
  uint64_t mode = 0;
  if (elem_number(rtmp, "packmode", UINT16_MAX, mode))
    RTMPConfig::mPackMode = (mode == 1 || mode == 2) ? static_cast<int16_t>(mode) : 2;
  if (read_u32(rtmp, "blockcount", RTMPConfig::mBlockCount) && RTMPConfig::mBlockCount == 0)
    RTMPConfig::mBlockCount = kBlockCount;
  read_int(rtmp, "chunksize", &RTMPConfig::set_outchunksize);
  read_u32(rtmp, "gopsize", RTMPConfig::mGopSize);
  read_bool(rtmp, "gopenable", RTMPConfig::mEnableGop);
  read_u32(rtmp, "handshaketimeout", RTMPConfig::mHandshakeTimeout);
  read_u32(rtmp, "roletimeout", RTMPConfig::mRoleTimeout);
  read_u32(rtmp, "mediatimeout", RTMPConfig::mMediaTimeout);
  read_u32(rtmp, "stoptimeout", RTMPConfig::mStopTimeout);
  read_u32(rtmp, "maxpartialbytes", RTMPConfig::mMaxPartialBytes);
  read_int(rtmp, "heartbeat", &RTMPConfig::set_heartbeat);
  read_int(rtmp, "shrinkesize", &RTMPConfig::set_shrinksize);  // spelled so in every existing file
  read_int(rtmp, "waitcount", &RTMPConfig::set_waitcount);
  read_int(rtmp, "waitsleep", &RTMPConfig::set_waitsleep);
  read_int(rtmp, "waitchunk", &RTMPConfig::set_waitchunk);
  read_u32(rtmp, "codech265", RTMPConfig::mCodecIdH265);
  read_bool_with(rtmp, "hasflv", &RTMPConfig::set_hasflv);
  read_bool_with(rtmp, "hashls", &RTMPConfig::set_hashls);
  read_bool_with(rtmp, "hasdash", &RTMPConfig::set_hasdash);
  read_bool_with(rtmp, "hasrtsp", &RTMPConfig::set_hasrtsp);
  pugi::xml_node rtp = child(rtmp, "rtp");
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
  pugi::xml_node webrtc = child(config, "webrtc");
  if (!webrtc) return;
  note_asked(webrtc, "host");
  for (pugi::xml_node host : webrtc.children("host")) {
    RTMP_webrtc entry;
    entry.rtmp = host.attribute("rtmp").as_string();
    entry.http = host.attribute("http").as_string();
    if (entry.rtmp.empty() || entry.http.empty()) continue;
    RTMPConfig::mWebRtcHost.push_back(std::move(entry));
  }
}

void loadRtsp(const pugi::xml_node& config) {
  pugi::xml_node rtsp = child(config, "rtsp");
  if (!rtsp) return;
  read_text(rtsp, "ip", RTMPConfig::mRtspIP);
  read_port(rtsp, "port", &RTMPConfig::set_rtspport);
  read_bool_with(rtsp, "enable", &RTMPConfig::set_rtspenable);
  read_bool(rtsp, "ssl", RTMPConfig::mRtspSSL);
  read_bool(rtsp, "hasrtmp", RTMPConfig::mHasRtmp);
  read_int(rtsp, "roletimeout", &RTMPConfig::set_rtsproletimeout);
  read_int(rtsp, "publishtimeout", &RTMPConfig::set_rtsppublishtimeout);
  read_u32(rtsp, "maxclientsessions", RTMPConfig::mRtspClientSessions);
  read_u32(rtsp, "maxclientports", RTMPConfig::mRtspClientPorts);
  if (read_u32(rtsp, "sessiontimeout", RTMPConfig::mRtspSessionTimeout) &&
      RTMPConfig::mRtspSessionTimeout == 0)
    RTMPConfig::mRtspSessionTimeout = kRtspSessionTimeout;
}

void loadHttp(const pugi::xml_node& config) {
  pugi::xml_node http = child(config, "http");
  if (!http) return;
  read_text(http, "ip", RTMPConfig::mHttpIP);
  read_port(http, "port", &RTMPConfig::set_httpport);
  read_port(http, "sport", &RTMPConfig::set_httpsport);
  read_text(http, "home", RTMPConfig::mHttpHome);
  read_bool_with(http, "enable", &RTMPConfig::set_httpenable);
  read_bool(http, "ssl", RTMPConfig::mHttpSSL);
  pugi::xml_node cmd = child(http, "httpcmd");
  if (cmd) {
    RTMPConfig::mHttpUser = cmd.attribute("user").as_string();
    RTMPConfig::mHttpPwd = cmd.attribute("pwd").as_string();
  }
  read_int(http, "httpcache", &RTMPConfig::set_httpcache);
  read_int(http, "ioshrink", &RTMPConfig::set_ioshrink);
  read_int(http, "httpchunk", &RTMPConfig::set_httpchunk);
  read_int(http, "flvblock", &RTMPConfig::set_flvblock);
  // The packagers create and delete files below this root, so an empty value must not turn into
  // "/": it counts as absent and the working directory stays the root.
  std::string root;
  if (elem_text(http, "hlspath", root) && !root.empty()) RTMPConfig::mHlsRootPath = root + "/";
  read_int(http, "hlsmode", &RTMPConfig::set_hlsmode);
  read_int(http, "hlsvodcache", &RTMPConfig::set_hlsvodcache);
  read_int(http, "hlslivecache", &RTMPConfig::set_hlslivecache);
  read_int(http, "hlssegment", &RTMPConfig::set_hlssegment);
  read_int(http, "hlsduration", &RTMPConfig::set_hlsduration);
  read_int(http, "dashvodcache", &RTMPConfig::set_dashvodcache);
  read_int(http, "dashlivecache", &RTMPConfig::set_dashlivecache);
  read_int(http, "dashduration", &RTMPConfig::set_dashduration);
  read_int(http, "vodmode", &RTMPConfig::set_vodmode);
  read_int(http, "vodduration", &RTMPConfig::set_vodduration);
}

// Reads the body of one <vhost> or <url> entry into the record and stores it unless its name is
// already taken: the first definition wins.
void read_vhost_entry(const pugi::xml_node& node, RTMP_vhost& entry) {
  elem_text(node, "rewrite", entry.rewrite);
  entry.flv_set = elem_bool(node, "hasflv", entry.flv);
  entry.hls_set = elem_bool(node, "hashls", entry.hls);
  entry.dash_set = elem_bool(node, "hasdash", entry.dash);
  entry.rtsp_set = elem_bool(node, "hasrtsp", entry.rtsp);
  note_asked(node, "forward");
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
  pugi::xml_node vhosts = child(config, "vhosts");
  if (!vhosts) return;
  note_asked(vhosts, "vhost");
  note_asked(vhosts, "url");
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

struct SslPaths {
  std::string server_ca, server_key, server_cert, client_ca, client_key, client_cert;
};

void read_ssl_section(const pugi::xml_node& config, SslPaths& paths) {
  pugi::xml_node ssl = child(config, "ssl");
  if (!ssl) return;
  elem_text(ssl, "serverca", paths.server_ca);
  elem_text(ssl, "serverkey", paths.server_key);
  elem_text(ssl, "servercert", paths.server_cert);
  elem_text(ssl, "clientca", paths.client_ca);
  elem_text(ssl, "clientkey", paths.client_key);
  elem_text(ssl, "clientcert", paths.client_cert);
}

// Every element below a section the loader read that it never asked for is named in one line
// each: a typo must be visible, though the server still starts.
void warn_unknown(const pugi::xml_node& node, const LoadState& state) {
  auto asked = state.asked.find(node.internal_object());
  if (asked == state.asked.end()) return;  // a value, or a section the loader did not read
  for (pugi::xml_node c : node.children()) {
    if (c.type() != pugi::node_element) continue;
    if (asked->second.count(c.name()) == 0)
      diag("settings: unknown element %s, ignored", c.path().c_str());
    else
      warn_unknown(c, state);
  }
}

// Applies the document; false (each reason printed) when a value is not valid for its element.
bool apply_document(const pugi::xml_document& doc) {
  LoadState state;
  g_load = &state;
  note_asked(doc, "config");
  pugi::xml_node config = doc.child("config");
  if (config) {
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
    // The TLS paths have their own loader; their names are known here all the same.
    SslPaths unused;
    read_ssl_section(config, unused);
  }
  g_load = nullptr;
  warn_unknown(doc, state);
  for (const std::string& line : state.errors) diag("settings: %s", line.c_str());
  return state.errors.empty();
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

int apply_ssl_document(const pugi::xml_document& doc) {
  pugi::xml_node config = doc.child("config");
  if (!config) return -1;
  // A path the file does not name keeps its value.
  SslPaths paths{RTMPConfig::mSslServerCa, RTMPConfig::mSslServerKey, RTMPConfig::mSslServerCert,
                 RTMPConfig::mSslClientCa, RTMPConfig::mSslClientKey, RTMPConfig::mSslClientCert};
  read_ssl_section(config, paths);
  RTMPConfig::mSslServerCa = paths.server_ca;
  RTMPConfig::mSslServerKey = paths.server_key;
  RTMPConfig::mSslServerCert = paths.server_cert;
  RTMPConfig::mSslClientCa = paths.client_ca;
  RTMPConfig::mSslClientKey = paths.client_key;
  RTMPConfig::mSslClientCert = paths.client_cert;
  return 0;
}

}  // namespace

bool RTMPConfig::loadConfig() { return loadConfigFile(kConfigFile); }

bool RTMPConfig::loadConfigFile(const std::string& path) {
  if (!set_default_root()) return false;
  pugi::xml_document doc;
  switch (load_document(doc, path.c_str(), true)) {
    case Loaded::kNoFile:
      return true;
    case Loaded::kBroken:
      return false;
    case Loaded::kDocument:
      break;
  }
  return apply_document(doc);
}

bool RTMPConfig::loadConfigText(const std::string& xml) {
  if (!set_default_root()) return false;
  pugi::xml_document doc;
  if (parse_document(doc, xml, "config text", true) != Loaded::kDocument) return false;
  return apply_document(doc);
}

int RTMPConfig::loadSslConfig() { return loadSslConfigFile(kConfigFile); }

int RTMPConfig::loadSslConfigFile(const std::string& path) {
  pugi::xml_document doc;
  if (load_document(doc, path.c_str(), false) != Loaded::kDocument) return -1;
  return apply_ssl_document(doc);
}

int RTMPConfig::loadSslConfigText(const std::string& xml) {
  pugi::xml_document doc;
  if (parse_document(doc, xml, "config text", false) != Loaded::kDocument) return -1;
  return apply_ssl_document(doc);
}
