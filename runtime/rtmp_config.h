#pragma once
// Process-wide settings. Every value starts compiled in, the command line overwrites a few, and
// "config.xml" in the working directory overwrites whatever it holds, once at start-up. After that
// nothing writes them (only the low-memory flag changes at run time), so readers need no lock.
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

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

class RTMPConfig {
 public:
  RTMPConfig() = delete;

  // ---- top level of <config>
  static bool mElapse;  // <elapse>: measure and print buffer delivery time
  static std::string
      mAuthUrl;  // <authurl>: host[:port] of the authorisation service; empty admits all
  static std::string mNatMap;    // <natmap>: kept, unused
  static uint16_t mRtpMinPort;   // <rtp min>: first port of the RTP/RTCP pool
  static uint16_t mRtpMaxPort;   // <rtp max>: end of the pool
  static uint32_t mRtpMaxCount;  // <rtp que>: length limit of each RTP receive queue

  // ---- <rtmp>
  static std::string mRtmpIP;  // listen address; empty is every address
  static uint16_t mRtmpPort;
  static bool mRtmpSSL;
  static std::string mAppLive;
  static std::string mAppVod;  // not configurable
  static int16_t
      mPackMode;  // 1: chunk bytes built once per message for all players; 2: per connection
  static uint32_t mBlockCount;  // kept, unused
  static uint32_t mOutChunkSize;
  static uint32_t mGopSize;
  static bool mEnableGop;
  static uint32_t mHeartbeat;   // minutes without input before a publisher is pinged
  static uint32_t mShrinkSize;  // send-queue length from which media for a slow peer is dropped
  static uint32_t mWaitCount;
  static uint32_t mWaitSleep;    // milliseconds between batched writes to an RTMP or FLV viewer
  static uint32_t mWaitChunk;    // bytes
  static uint32_t mCodecIdH265;  // FLV video codec id that stands for H.265
  static bool mHasFlv;
  static bool mHasHls;
  static bool mHasDash;
  static bool mHasRtsp;
  static uint16_t mRtmpAAC;  // RTP payload types of the RTMP-fed RTSP output
  static uint16_t mRtmpH264;
  static uint16_t mRtmpH265;
  static uint16_t mRtpMaxBuffer;  // RTP packet size limit
  // Time-outs of an RTMP connection in milliseconds (0: none). A connection that has not
  // finished the handshake by <handshaketimeout>, or has taken no publish or play role by
  // <roletimeout> after it was accepted, is closed; so is a publisher that has sent no media for
  // <mediatimeout>. Players have none: their queue caps bound them.
  static uint32_t mHandshakeTimeout;
  static uint32_t mRoleTimeout;
  static uint32_t mMediaTimeout;
  // <stoptimeout>: milliseconds an orderly stop (SIGTERM, SIGINT) may take before the server
  // names the part still busy and exits with a failure status (0: no bound).
  static uint32_t mStopTimeout;
  // <maxpartialbytes>: bytes all RTMP connections together may hold in messages still arriving;
  // past it a new large message is refused and its connection closed.
  static uint32_t mMaxPartialBytes;
  // <maxoutputmib> (MiB, in bytes here): what every connection together may hold queued for its
  // peer (answers, file pieces, replies, TLS records); past it connections that do not read are
  // closed.
  static uint64_t mMaxOutputBytes;

  // ---- <webrtc>
  static std::deque<RTMP_webrtc> mWebRtcHost;

  // ---- <rtsp>
  static std::string mRtspIP;
  static uint16_t mRtspPort;
  static bool mRtspEnable;
  static bool mRtspSSL;
  static bool mHasRtmp;              // RTSP publishers are also published on the RTMP side
  static uint32_t mRtspRoleTimeout;  // <rtsp roletimeout>: seconds a connection may stay without
                                     // publishing or playing
  static uint32_t
      mRtspPublishTimeout;  // <rtsp publishtimeout>: seconds a publisher may send no media
  // <rtsp maxclientsessions>: RTSP connections one client address may hold at once; 0: no cap.
  static uint32_t mRtspClientSessions;
  // <rtsp sessiontimeout>: seconds within which a UDP player must refresh its session (any
  // request); 60, the time a session lasts when its header names none.
  static uint32_t mRtspSessionTimeout;
  // <rtsp maxclientports>: RTP/RTCP port pairs opened for one client address at once; 0: no cap.
  static uint32_t mRtspClientPorts;

  // ---- <http>
  static std::string mHttpIP;
  static uint16_t mHttpPort;
  static uint16_t mHttpsPort;
  static std::string mHttpHome;
  static bool mHttpEnable;
  static bool mHttpSSL;
  static std::string mHttpUser;  // credentials of the statistics API
  static std::string mHttpPwd;
  static uint32_t mHttpCache;       // bytes collected before an HTTP connection flushes
  static uint32_t mIOShrink;        // packager frame-count cap; 0 (default): bytes and time only
  static uint32_t mHttpChunk;       // piece size for sending HLS/DASH files
  static uint32_t mFlvBlock;        // KiB backlog limit of an HTTP-FLV / WebSocket-FLV connection
  static std::string mHlsRootPath;  // root of the HLS/DASH tree; always ends in "/" once loaded
  static int32_t mHlsMode;          // 0 MPEG-TS, 1 fMP4
  static uint32_t mHlsVodCache;
  static uint32_t mHlsLiveCache;
  static uint32_t mHlsSegment;
  static uint32_t mHlsDuration;  // seconds
  static uint32_t mDashVodCache;
  static uint32_t mDashLiveCache;
  static uint32_t mDashDuration;  // seconds
  static int32_t mVodMode;        // 1: HLS keeps the VOD backups, 0: DASH does
  static uint32_t mVodDuration;   // minutes per VOD backup

  // ---- <vhosts>: keyed by RTMP_vhost::name; the first definition of a name wins
  static std::unordered_map<std::string, RTMP_vhost> mForwardUrl;

  // ---- <ssl>: certificate and key paths of the TLS contexts, read by loadSslConfig only
  static std::string mSslServerCa;
  static std::string mSslServerKey;
  static std::string mSslServerCert;
  static std::string mSslClientCa;
  static std::string mSslClientKey;
  static std::string mSslClientCert;

  // Server-wide low-memory flag: raised when a media buffer cannot grow, cleared when memory comes
  // back. The only member written after start-up (one OS thread, so no lock).
  static bool mMaxMemory;

  // Reads "config.xml" in the working directory. The HLS/DASH root first becomes the working
  // directory + "/", whether or not the file exists; a missing file keeps every value. Returns
  // false, with a line for each reason, when start-up must stop: the working directory cannot be
  // read (an empty root would put files under "/"), the file is there but cannot be read or is not
  // well-formed (the parser's reason, line and column), or a value is not valid for its element (a
  // port outside 1-65535, a number that is not one, a boolean other than true or false; the
  // element's path and the value). Elements the loader does not read get a warning line each.
  [[nodiscard]] static bool loadConfig();
  // The same from a given file, or from XML text (tests, tools).
  [[nodiscard]] static bool loadConfigFile(const std::string& path);
  [[nodiscard]] static bool loadConfigText(const std::string& xml);

  // Reads the six paths of the <ssl> section of "config.xml" (or of the given file / text).
  // 0, or -1 when the file cannot be loaded or has no root element <config>. Absent keys keep
  // their paths. Quiet: the settings loader has judged the same file.
  static int loadSslConfig();
  static int loadSslConfigFile(const std::string& path);
  static int loadSslConfigText(const std::string& xml);

  // Every member back to its compiled-in value, containers emptied (tests restore with this).
  static void resetDefaults();

  // Setters with their correction rules; the command line uses the first three.
  static void set_rtmpport(uint16_t port);  // 0 -> 1935
  static void set_shrinksize(int n);
  static void set_outchunksize(int n);      // 127 or less (unsigned) -> 128
  static void set_rtspport(uint16_t port);  // 0 -> 554
  static void set_rtspenable(bool on);
  static void set_rtsproletimeout(int n);     // 0 -> 30
  static void set_rtsppublishtimeout(int n);  // 0 -> 30
  static void set_waitcount(int n);
  static void set_waitsleep(int n);
  static void set_waitchunk(int n);
  static void set_heartbeat(int n);
  static void set_httpport(uint16_t port);   // 0 -> 8080
  static void set_httpsport(uint16_t port);  // 0 -> 8181
  static void set_httpenable(bool on);
  static void set_httpcache(int n);  // 0 -> 8192
  static void set_httpchunk(int n);  // 0 -> 8192
  static void set_ioshrink(int n);   // 0 -> 512
  static void set_flvblock(int n);   // 0 -> 2048
  static void set_hasflv(bool on);
  static void set_hashls(bool on);
  static void set_hasdash(bool on);
  static void set_hasrtsp(bool on);
  static void set_hlsmode(int n);        // 0 stays 0, else 1
  static void set_hlsvodcache(int n);    // 0 -> 30
  static void set_hlslivecache(int n);   // 0 -> 4
  static void set_hlssegment(int n);     // 0 -> 3
  static void set_hlsduration(int n);    // 0 -> 5
  static void set_dashvodcache(int n);   // 0 -> 20
  static void set_dashlivecache(int n);  // 0 -> 8
  static void set_dashduration(int n);   // 9 or less (unsigned) -> 10
  static void set_vodmode(int n);        // 1 stays 1, else 0
  static void set_vodduration(int n);    // 0 -> 3
};
