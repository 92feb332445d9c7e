#pragma once
// Every setting in one table: its member of RTMPConfig, type, where "config.xml" holds it, its
// compiled-in value and the rule that checks and corrects a value given for it. The members, their
// reset, the loader and its validation all come from these rows (config/rtmp_config.cpp), so a
// new setting is one row. Rows read by hand (attributes, lists, paths, units) say so in their rule
// and name their element for the reader; the loader's hand-written part reads them.
//
// X(type, member, section, element, initial, rule, arg)
//   section  "" for <config> itself, else the child element of <config> that holds it
//   rule     how a value from the file or a setter is checked and stored (SettingRule), with `arg`
#include <cstddef>
#include <cstdint>

// What the settings file may make the loader hold, checked before it is held: the file (read no
// further than this) and each value, an element's text or an attribute (the longest a path needs).
// Past either the start stops with a line naming the file or the value's element.
constexpr size_t kMaxSettingsFileBytes = size_t(1) << 20;
constexpr size_t kMaxSettingValueBytes = 4096;

// The first RTP port of the pool <rtp min max>: RTP goes on an even port, RTCP on the next.
constexpr uint32_t first_rtp_port(uint32_t min) { return (min + 1u) & ~1u; }
// A pool the RTSP side can hand a pair from: a minimum of 1 or more and room for an even port
// and the next up to the maximum. Any other range would give UDP players no port, or ports the
// operator never opened; the start stops instead.
constexpr bool rtp_range_usable(uint32_t min, uint32_t max) {
  return min != 0 && first_rtp_port(min) + 1 <= max;
}

enum class SettingRule {
  kText,        // the element's text as written
  kTextOrInit,  // the text, but empty keeps the compiled-in value
  kBool,        // "true" is true; "false" and empty are false; anything else is refused
  kPort,        // 1-65535 from the file; a setter's 0 becomes `arg`
  kU32,         // 0-4294967295, stored as given
  kInt,         // 0-2147483647, stored as given
  kZeroIsU32,   // 0-4294967295; 0 becomes `arg`
  kZeroIsInt,   // 0-2147483647; 0 becomes `arg`
  kAtLeastInt,  // 0-2147483647; below `arg` (compared unsigned, so never negative) becomes `arg`
  kOneOrZero,   // 0-2147483647; 0 stays 0, anything else is 1
  kOnlyOne,     // 0-2147483647; 1 stays 1, anything else is 0
  kByHand,      // read by the loader's own code (or never: `section` "-")
};

// clang-format off
#define MV_SETTINGS(X)                                                                             \
  /* ---- <config> */                                                                              \
  /* measure and print buffer delivery time */                                                     \
  X(bool, mElapse, "", "elapse", false, kBool, 0)                                                  \
  /* host[:port] of the authorisation service; empty admits all */                                 \
  X(std::string, mAuthUrl, "", "authurl", "", kText, 0)                                             \
  /* kept, unused */                                                                               \
  X(std::string, mNatMap, "", "natmap", "", kText, 0)                                               \
  /* <rtp min max que>: the RTP/RTCP port pool and each RTP receive queue's length; an absent   \
     attribute keeps its value, a range that is not rtp_range_usable stops the start */          \
  X(uint16_t, mRtpMinPort, "", "rtp", 30000, kByHand, 0)                                           \
  X(uint16_t, mRtpMaxPort, "", "rtp", 60000, kByHand, 0)                                           \
  X(uint32_t, mRtpMaxCount, "", "rtp", 20000, kByHand, 0)                                          \
  /* <maxoutputmib> (MiB, in bytes here): what every connection together may hold queued for its   \
     peer (answers, file pieces, replies, TLS records); past it connections that do not read are   \
     closed */                                                                                     \
  X(uint64_t, mMaxOutputBytes, "", "maxoutputmib", uint64_t(512) << 20, kByHand, 0)                \
  /* TLS handshakes in progress on every listener together; past it the oldest is closed (a      \
     handshake holds its keys and buffers while the peer takes its time) */                        \
  X(uint32_t, mMaxHandshakes, "", "maxhandshakes", 512, kZeroIsU32, 512)                           \
                                                                                                   \
  /* ---- <rtmp> */                                                                                \
  X(std::string, mRtmpIP, "rtmp", "ip", "", kText, 0) /* empty: every address */                   \
  X(uint16_t, mRtmpPort, "rtmp", "port", 1935, kPort, 1935)                                        \
  X(bool, mRtmpSSL, "rtmp", "ssl", false, kBool, 0)                                                \
  X(std::string, mAppLive, "rtmp", "live", "live", kTextOrInit, 0)                                 \
  X(std::string, mAppVod, "-", "", "vod", kByHand, 0) /* not configurable */                       \
  /* 1: chunk bytes built once per message for all players; 2: per connection */                   \
  X(int16_t, mPackMode, "rtmp", "packmode", 1, kByHand, 0)                                         \
  X(uint32_t, mBlockCount, "rtmp", "blockcount", 3200, kZeroIsU32, 3200) /* kept, unused */        \
  /* outgoing chunk size; below 128 peers would cut messages too finely */                         \
  X(uint32_t, mOutChunkSize, "rtmp", "chunksize", 60000, kAtLeastInt, 128)                         \
  X(uint32_t, mGopSize, "rtmp", "gopsize", 512, kU32, 0)                                           \
  X(bool, mEnableGop, "rtmp", "gopenable", false, kBool, 0)                                        \
  /* Time-outs of an RTMP connection in milliseconds (0: none). A connection that has not          \
     finished the handshake by <handshaketimeout>, or has taken no publish or play role by         \
     <roletimeout> after it was accepted, is closed; so is a publisher that has sent no media for  \
     <mediatimeout>. Players have none: their queue caps bound them. */                            \
  X(uint32_t, mHandshakeTimeout, "rtmp", "handshaketimeout", 10000, kU32, 0)                       \
  X(uint32_t, mRoleTimeout, "rtmp", "roletimeout", 30000, kU32, 0)                                 \
  X(uint32_t, mMediaTimeout, "rtmp", "mediatimeout", 30000, kU32, 0)                               \
  /* milliseconds an orderly stop (SIGTERM, SIGINT) may take before the server names the part      \
     still busy and exits with a failure status (0: no bound) */                                   \
  X(uint32_t, mStopTimeout, "rtmp", "stoptimeout", 10000, kU32, 0)                                 \
  /* bytes all RTMP connections together may hold in messages still arriving; past it a new large  \
     message is refused and its connection closed */                                              \
  X(uint32_t, mMaxPartialBytes, "rtmp", "maxpartialbytes", 256u << 20, kU32, 0)                    \
  X(uint32_t, mHeartbeat, "rtmp", "heartbeat", 2, kInt, 0) /* minutes without input before a       \
                                                              publisher is pinged */               \
  /* send-queue length from which media for a slow peer is dropped (spelled so in every file) */   \
  X(uint32_t, mShrinkSize, "rtmp", "shrinkesize", 512, kInt, 0)                                    \
  X(uint32_t, mWaitCount, "rtmp", "waitcount", 8, kInt, 0)                                         \
  /* milliseconds between batched writes to an RTMP or FLV viewer */                               \
  X(uint32_t, mWaitSleep, "rtmp", "waitsleep", 350, kInt, 0)                                       \
  X(uint32_t, mWaitChunk, "rtmp", "waitchunk", 8192, kInt, 0) /* bytes */                          \
  X(uint32_t, mCodecIdH265, "rtmp", "codech265", 12, kU32, 0) /* FLV codec id of H.265 */          \
  X(bool, mHasFlv, "rtmp", "hasflv", true, kBool, 0)                                               \
  X(bool, mHasHls, "rtmp", "hashls", true, kBool, 0)                                               \
  X(bool, mHasDash, "rtmp", "hasdash", true, kBool, 0)                                             \
  X(bool, mHasRtsp, "rtmp", "hasrtsp", true, kBool, 0)                                             \
  /* <rtp aac h264 h265 size>: RTP payload types of the RTMP-fed RTSP output, and the RTP packet   \
     size limit (one Ethernet MTU minus IP/UDP/RTP headers at most) */                             \
  X(uint16_t, mRtmpAAC, "rtmp", "rtp", 97, kByHand, 0)                                             \
  X(uint16_t, mRtmpH264, "rtmp", "rtp", 96, kByHand, 0)                                            \
  X(uint16_t, mRtmpH265, "rtmp", "rtp", 98, kByHand, 0)                                            \
  X(uint16_t, mRtpMaxBuffer, "rtmp", "rtp", 1460, kByHand, 0)                                      \
                                                                                                   \
  /* ---- <webrtc>: <host rtmp= http=> entries */                                                  \
  X(WebRtcHosts, mWebRtcHost, "webrtc", "host", , kByHand, 0)                                      \
                                                                                                   \
  /* ---- <rtsp> */                                                                                \
  X(std::string, mRtspIP, "rtsp", "ip", "", kText, 0)                                              \
  X(uint16_t, mRtspPort, "rtsp", "port", 554, kPort, 554)                                          \
  X(bool, mRtspEnable, "rtsp", "enable", true, kBool, 0)                                           \
  X(bool, mRtspSSL, "rtsp", "ssl", false, kBool, 0)                                                \
  X(bool, mHasRtmp, "rtsp", "hasrtmp", false, kBool, 0) /* RTSP publishers also on the RTMP side */\
  /* seconds a connection may stay without publishing or playing, and a publisher without media */ \
  X(uint32_t, mRtspRoleTimeout, "rtsp", "roletimeout", 30, kZeroIsInt, 30)                         \
  X(uint32_t, mRtspPublishTimeout, "rtsp", "publishtimeout", 30, kZeroIsInt, 30)                   \
  /* RTSP connections one client address may hold at once; 0: no cap */                            \
  X(uint32_t, mRtspClientSessions, "rtsp", "maxclientsessions", 256, kU32, 0)                      \
  /* RTP/RTCP port pairs opened for one client address at once; 0: no cap */                       \
  X(uint32_t, mRtspClientPorts, "rtsp", "maxclientports", 16, kU32, 0)                             \
  /* seconds within which a UDP player must refresh its session (any request); 60, the time a      \
     session lasts when its header names none */                                                   \
  X(uint32_t, mRtspSessionTimeout, "rtsp", "sessiontimeout", 60, kZeroIsU32, 60)                   \
                                                                                                   \
  /* ---- <http> */                                                                                \
  X(std::string, mHttpIP, "http", "ip", "", kText, 0)                                              \
  X(uint16_t, mHttpPort, "http", "port", 8080, kPort, 8080)                                        \
  X(uint16_t, mHttpsPort, "http", "sport", 8181, kPort, 8181)                                      \
  X(std::string, mHttpHome, "http", "home", "", kText, 0)                                          \
  X(bool, mHttpEnable, "http", "enable", true, kBool, 0)                                           \
  X(bool, mHttpSSL, "http", "ssl", false, kBool, 0)                                                \
  /* HTTP requests still arriving (head or body not complete), every connection together; past    \
     it the oldest is closed */                                                                    \
  X(uint32_t, mMaxPartialRequests, "http", "maxpartialrequests", 1024, kZeroIsU32, 1024)           \
  /* <httpcmd user= pwd=>: credentials of the statistics API */                                    \
  X(std::string, mHttpUser, "http", "httpcmd", "", kByHand, 0)                                     \
  X(std::string, mHttpPwd, "http", "httpcmd", "", kByHand, 0)                                      \
  X(uint32_t, mHttpCache, "http", "httpcache", 8192, kZeroIsInt, 8192) /* bytes collected before   \
                                                                          a connection flushes */  \
  /* packager frame-count cap; by default (0) none, the queue is bounded by bytes and time only; \
     a configured 0 means no sensible limit given: 512 frames */                                   \
  X(uint32_t, mIOShrink, "http", "ioshrink", 0, kZeroIsInt, 512)                                   \
  X(uint32_t, mHttpChunk, "http", "httpchunk", 8192, kZeroIsInt, 8192) /* piece size of files */   \
  /* KiB backlog limit of an HTTP-FLV / WebSocket-FLV connection */                                \
  X(uint32_t, mFlvBlock, "http", "flvblock", 2048, kZeroIsInt, 2048)                               \
  /* root of the HLS/DASH tree; always ends in "/" once loaded */                                  \
  X(std::string, mHlsRootPath, "http", "hlspath", "", kByHand, 0)                                  \
  X(int32_t, mHlsMode, "http", "hlsmode", 0, kOneOrZero, 0) /* 0 MPEG-TS, 1 fMP4 */                \
  X(uint32_t, mHlsVodCache, "http", "hlsvodcache", 20, kZeroIsInt, 30)                             \
  X(uint32_t, mHlsLiveCache, "http", "hlslivecache", 4, kZeroIsInt, 4)                             \
  X(uint32_t, mHlsSegment, "http", "hlssegment", 3, kZeroIsInt, 3)                                 \
  X(uint32_t, mHlsDuration, "http", "hlsduration", 5, kZeroIsInt, 5) /* seconds */                 \
  X(uint32_t, mDashVodCache, "http", "dashvodcache", 20, kZeroIsInt, 20)                           \
  X(uint32_t, mDashLiveCache, "http", "dashlivecache", 8, kZeroIsInt, 8)                           \
  X(uint32_t, mDashDuration, "http", "dashduration", 15, kAtLeastInt, 10) /* seconds */            \
  X(int32_t, mVodMode, "http", "vodmode", 0, kOnlyOne, 0) /* 1: HLS keeps the VOD backups, 0: DASH */\
  X(uint32_t, mVodDuration, "http", "vodduration", 1, kZeroIsInt, 3) /* minutes per VOD backup */  \
  /* seconds an ended stream's live playlists, manifests and segments stay on disk once its last   \
     lists are written (its last waiting viewer gone); its dated recordings stay. 0: for ever */   \
  X(uint32_t, mLiveCleanup, "http", "livecleanup", 60, kU32, 0)                                    \
  /* seconds a stream whose publisher left stays open for its return: its HLS playlist gets no    \
     end and its DASH manifest goes on, and a publisher back within it continues both. 0: the     \
     stream ends when its publisher leaves (or its last waiting viewer does) */                   \
  X(uint32_t, mLiveHold, "http", "livehold", 30, kU32, 0)                                          \
                                                                                                   \
  /* ---- <vhosts>: keyed by RTMP_vhost::name; the first definition of a name wins */              \
  X(VhostMap, mForwardUrl, "vhosts", "vhost", , kByHand, 0)                                        \
                                                                                                   \
  /* ---- <ssl>: certificate and key paths of the TLS contexts, read by loadSslConfig only */      \
  X(std::string, mSslServerCa, "ssl", "serverca", "", kByHand, 0)                                  \
  X(std::string, mSslServerKey, "ssl", "serverkey", "", kByHand, 0)                                \
  X(std::string, mSslServerCert, "ssl", "servercert", "", kByHand, 0)                              \
  X(std::string, mSslClientCa, "ssl", "clientca", "", kByHand, 0)                                  \
  X(std::string, mSslClientKey, "ssl", "clientkey", "", kByHand, 0)                                \
  X(std::string, mSslClientCert, "ssl", "clientcert", "", kByHand, 0)                              \
                                                                                                   \
  /* Server-wide low-memory flag: raised when a media buffer cannot grow, cleared when memory      \
     comes back. The only member written after start-up (one OS thread, so no lock). */           \
  X(bool, mMaxMemory, "-", "", false, kByHand, 0)
// clang-format on
