/*
 * Builds the Markdown list of every config.xml setting by joining two sources: the MV_SETTINGS
 * rows, which give each element's path and compiled-in value, and kSettingHelp, which gives its
 * meaning and, where needed, the default as a reader should see it. settings_help_table expands
 * the rows into ElementDefault entries, turning each compiled-in value into text with the
 * value_text overloads, then walks them in row order. For each element it finds the help line with
 * help_of, prefers that line's shown default over the row's text, and appends one table line. Rows
 * of section "-" give no line, and adjacent rows of one element give a single line.
 */
#include "config/settings_help.h"

#include <cstring>
#include <string>
#include <type_traits>

#include "config/rtmp_config.h"

// clang-format off
const SettingHelp kSettingHelp[] = {
    {"", "elapse", nullptr, "true: measure and print each buffer's delivery time"},
    {"", "authurl", "(none)", "host[:port] of the authorisation service asked about every publish and play; none admits all"},
    {"", "natmap", "(none)", "kept, unused"},
    {"", "rtp", "min=\"30000\" max=\"60000\" que=\"20000\"", "attributes: the RTSP RTP/RTCP port pool from min to max (RTP on an even port, RTCP on the next; a range without such a pair stops the start) and each RTP receive queue's length"},
    {"", "maxoutputmib", "512", "MiB all HTTP and RTSP connections together may hold queued for their peers; past it those that read nothing for 5 s are closed first"},
    {"", "maxhandshakes", nullptr, "TLS handshakes in progress on every listener together; past it the oldest is closed"},
    {"rtmp", "ip", "(every address)", "address the RTMP listener binds"},
    {"rtmp", "port", nullptr, "RTMP (or RTMPS) port"},
    {"rtmp", "ssl", nullptr, "true: the RTMP port speaks RTMPS and relays connect over RTMPS (needs `<ssl>` `serverkey` and `servercert`)"},
    {"rtmp", "live", nullptr, "name of the live application"},
    {"rtmp", "packmode", nullptr, "1: chunk bytes built once per message for all players; 2: per connection"},
    {"rtmp", "blockcount", nullptr, "kept, unused"},
    {"rtmp", "chunksize", nullptr, "outgoing chunk size of relays and of messages other than a player's media (at least 128)"},
    {"rtmp", "gopsize", nullptr, "entries the GOP cache of a stream holds at most (and 64 MiB)"},
    {"rtmp", "gopenable", nullptr, "true: a joining player gets the cached pictures from the newest key frame at once"},
    {"rtmp", "handshaketimeout", nullptr, "ms an RTMP connection has to finish its handshake (0: no limit)"},
    {"rtmp", "roletimeout", nullptr, "ms after accept an RTMP connection has to publish or play (0: no limit)"},
    {"rtmp", "mediatimeout", nullptr, "ms a publisher may go without sending media (0: no limit)"},
    {"rtmp", "stoptimeout", nullptr, "ms an orderly stop (SIGTERM, SIGINT) may take before the server names what is busy and exits 1 (0: no bound)"},
    {"rtmp", "maxpartialbytes", nullptr, "bytes all RTMP connections together may hold in messages still arriving"},
    {"rtmp", "heartbeat", nullptr, "minutes without input before a publisher is pinged"},
    {"rtmp", "shrinkesize", nullptr, "send-queue length from which media for a slow peer is dropped (spelled so)"},
    {"rtmp", "waitcount", nullptr, "messages a busy server lets wait for a viewer before it writes"},
    {"rtmp", "waitsleep", nullptr, "ms between batched writes to an RTMP or FLV viewer when the server is busy"},
    {"rtmp", "waitchunk", nullptr, "bytes that make a batch for an RTMP viewer"},
    {"rtmp", "codech265", nullptr, "FLV codec id taken as H.265"},
    {"rtmp", "hasflv", nullptr, "serve every stream over HTTP-FLV and WebSocket-FLV"},
    {"rtmp", "hashls", nullptr, "package every stream as HLS"},
    {"rtmp", "hasdash", nullptr, "package every stream as DASH"},
    {"rtmp", "hasrtsp", nullptr, "serve every stream over RTSP"},
    {"rtmp", "rtp", "aac=\"97\" h264=\"96\" h265=\"98\" size=\"1460\"", "attributes: RTP payload types of the RTSP output and its RTP packet size limit"},
    {"webrtc", "host", "(none)", "`<host rtmp=\"H:P\" http=\"H:P\"/>`, repeatable: a WebRTC gateway every stream is linked to"},
    {"rtsp", "ip", "(every address)", "address the RTSP listener binds"},
    {"rtsp", "port", nullptr, "RTSP (or RTSPS) port; below 1024 needs root or CAP_NET_BIND_SERVICE"},
    {"rtsp", "enable", nullptr, "false: no RTSP listener"},
    {"rtsp", "ssl", nullptr, "true: the RTSP port speaks RTSPS (needs `<ssl>` `serverkey` and `servercert`)"},
    {"rtsp", "hasrtmp", nullptr, "true: an RTSP publish is also a stream on the RTMP side"},
    {"rtsp", "roletimeout", nullptr, "seconds an RTSP connection may stay without publishing or playing"},
    {"rtsp", "publishtimeout", nullptr, "seconds an RTSP publisher may go without media"},
    {"rtsp", "maxclientsessions", nullptr, "RTSP connections one client address may hold (0: no cap)"},
    {"rtsp", "maxclientports", nullptr, "RTP/RTCP port pairs one client address may hold (0: no cap)"},
    {"rtsp", "sessiontimeout", nullptr, "seconds within which a UDP player must send a request to keep its session"},
    {"http", "ip", "(every address)", "address the HTTP and HTTPS listeners bind"},
    {"http", "port", nullptr, "HTTP port"},
    {"http", "sport", nullptr, "HTTPS port, listening when `<http><ssl>` is true"},
    {"http", "home", "(the working directory)", "directory of the web files served at other paths"},
    {"http", "enable", nullptr, "false: no HTTP or HTTPS listener"},
    {"http", "ssl", nullptr, "true: HTTPS on `<http><sport>` as well (needs `<ssl>` `serverkey` and `servercert`)"},
    {"http", "maxpartialrequests", nullptr, "HTTP requests still arriving, every connection together; past it the oldest is closed"},
    {"http", "httpcmd", "(none)", "`<httpcmd user=\"U\" pwd=\"P\"/>`: the statistics API also answers `?token=` the MD5 hex digest of U followed by P, from any address"},
    {"http", "httpcache", nullptr, "bytes a connection collects before it writes when the server is busy"},
    {"http", "ioshrink", nullptr, "frames a packager's queue may hold (0: bounded by bytes and time only)"},
    {"http", "httpchunk", nullptr, "bytes of each piece a file is sent in"},
    {"http", "flvblock", nullptr, "KiB a player that does not read may fall behind before it resumes at a key frame"},
    {"http", "hlspath", "(the working directory)", "root of the HLS and DASH files, `<hlspath>/<vhost>/<stream>/` (made when missing)"},
    {"http", "hlsmode", nullptr, "HLS segments: 0 MPEG-TS, 1 fMP4"},
    {"http", "hlsvodcache", nullptr, "HLS segment files a recording keeps on disk once they are in its dated backup (at least the live window)"},
    {"http", "hlslivecache", nullptr, "HLS segments kept on disk behind the live playlist's window"},
    {"http", "hlssegment", nullptr, "segments the live HLS playlist lists"},
    {"http", "hlsduration", nullptr, "seconds an HLS segment lasts at least (cut at the next key frame)"},
    {"http", "dashvodcache", nullptr, "DASH segment files a recording keeps on disk once they are in its dated backup"},
    {"http", "dashlivecache", nullptr, "DASH segments a track keeps on disk at least"},
    {"http", "dashduration", nullptr, "seconds a DASH segment stays on disk at least (10 or more)"},
    {"http", "vodmode", nullptr, "which packager records a stream published to \"vod\" while both are on: 1 HLS (`vod.m3u8`, `.m3u8?day=&time=`), anything else DASH (`vod.mpd`, `.mpd?day=&time=`)"},
    {"http", "vodduration", nullptr, "minutes between a recording's dated backups"},
    {"http", "livecleanup", nullptr, "seconds an ended stream's live files stay before they go (0: for ever)"},
    {"http", "livehold", nullptr, "seconds a stream whose publisher left waits for its return: its HLS playlist gets no end and its DASH manifest goes on meanwhile, and a publisher back in time continues them (0: the stream ends when its publisher leaves)"},
    {"vhosts", "vhost", "(none)", "`<vhost name=\"HOST\">`, or `<url name=\"rtmp://HOST/APP/NAME\">` for one stream, repeatable: `<forward>H[:P]</forward>` relay targets (repeatable), `<rewrite>` the name at the target (`true` the target's host, `false` the publisher's URL, or an `rtmp://` URL), `<hasflv>` `<hashls>` `<hasdash>` `<hasrtsp>` overriding the global switches"},
    {"ssl", "serverca", "(none)", "CA file of the TLS listeners"},
    {"ssl", "serverkey", "(none)", "key file of the TLS listeners (RTMPS, HTTPS, RTSPS)"},
    {"ssl", "servercert", "(none)", "certificate (chain) file of the TLS listeners"},
    {"ssl", "clientca", "(none)", "CA file outbound RTMPS trusts besides the system's store"},
    {"ssl", "clientkey", "(none)", "key file of outbound RTMPS"},
    {"ssl", "clientcert", "(none)", "certificate file of outbound RTMPS"},
};
// clang-format on
const size_t kSettingHelpCount = sizeof kSettingHelp / sizeof kSettingHelp[0];

namespace {

// Chosen over the template for bool by overload resolution (a non-template exact match wins), so a
// flag reads "true" or "false" rather than the "1" or "0" std::to_string would give.
std::string value_text(bool v) { return v ? "true" : "false"; }
// An empty text, such as the compiled-in value of each IP, path and credential row, shows as
// "(none)".
std::string value_text(const std::string& v) { return v.empty() ? "(none)" : v; }
template <class T>
std::string value_text(const T& v) {
  // if constexpr keeps std::to_string from being instantiated for the container rows (WebRtcHosts,
  // VhostMap), which take the "(none)" branch; a uint16_t or int16_t is promoted before
  // formatting, so 1935 gives "1935".
  if constexpr (std::is_arithmetic_v<T>)
    return std::to_string(v);
  else
    return "(none)";
}

// The compiled-in value of the first row of each element, in the rows' order.
struct ElementDefault {
  // Both point at the string literals of the settings rows, which have static storage, so they
  // outlive the rows array.
  const char* section;
  const char* element;
  // The row's compiled-in value as text, made by value_text from the member's type.
  std::string value;
};

// Expands one settings row into a braced ElementDefault initialiser with a trailing comma, so
// MV_SETTINGS yields a whole array list; type{initial} with an empty initial (the container rows)
// value-initialises an empty container, and the braces refuse a compiled-in value that does not
// fit the member's type.
#define MV_SETTING_DEFAULT(type, member, section, element, initial, rule, arg) \
  {section, element, value_text(type{initial})},

// Linear search of kSettingHelp by section and element; the first matching line wins.
const SettingHelp* help_of(const char* section, const char* element) {
  for (size_t i = 0; i < kSettingHelpCount; ++i)
    if (std::strcmp(kSettingHelp[i].section, section) == 0 &&
        std::strcmp(kSettingHelp[i].element, element) == 0)
      return &kSettingHelp[i];
  // An element without a help line gets null, which leaves its meaning cell empty and takes its
  // default from the row.
  return nullptr;
}

}  // namespace

std::string settings_help_table() {
  // Built afresh on each call, one entry per row, in the rows' order.
  const ElementDefault rows[] = {MV_SETTINGS(MV_SETTING_DEFAULT)};
  std::string out = "| element | default | meaning |\n| --- | --- | --- |\n";
  // Path of the previous row; it starts empty, which no path equals, because every path holds at
  // least "<" and ">".
  std::string last;
  for (const ElementDefault& row : rows) {
    // mAppVod and mMaxMemory carry section "-": they have no element in the file.
    if (std::strcmp(row.section, "-") == 0) continue;  // not a setting of the file
    // Example: section "rtmp", element "port" gives "<rtmp><port>"; section "" (the <config>
    // level), element "elapse" gives "<elapse>".
    const std::string path = (*row.section != 0 ? "<" + std::string(row.section) + ">" : "") +
                             "<" + row.element + ">";
    // Only the previous row is compared, so the rows of one element must be adjacent, as the three
    // <rtp> rows, the four <rtmp><rtp> rows and the two <http><httpcmd> rows are; the first row of
    // each group supplies the default text.
    if (path == last) continue;  // one line per element, whatever members it fills
    last = path;
    const SettingHelp* help = help_of(row.section, row.element);
    // Example: the <maxoutputmib> row's own value is 536870912 (512 << 20 bytes), but its help
    // line shows "512"; <http><hlspath> would show "(none)" from its empty text but shows "(the
    // working directory)".
    const std::string value = help != nullptr && help->shown_default != nullptr
                                  ? help->shown_default
                                  : row.value;
    // One Markdown line per element, e.g. "| `<rtmp><port>` | 1935 | RTMP (or RTMPS) port |"; with
    // no help line the meaning cell stays empty.
    out += "| `" + path + "` | " + value + " | " + (help != nullptr ? help->meaning : "") + " |\n";
  }
  return out;
}
#undef MV_SETTING_DEFAULT
