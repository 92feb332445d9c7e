#pragma once
// Everything a request may turn into a file path goes through here: the one safe join under a root,
// and the checks of the request texts that end up in a path (the Host header, the "day" and "time"
// of a recording). Plain text functions, no file system access: they decide, the session opens.
//
// The rule is the same for every root (the HLS/DASH tree, the web home): the relative part may hold
// no NUL or other control character, no backslash and no ".." component, so the result always names
// something under the root. What the request may name below the root is the caller's business.
#include <cstdint>
#include <string>

// A Host header value of the form name[:port]: the name of letters, digits, '.' and '-', the port
// 1 to 65535 in decimal without a leading zero. Anything else (empty, a user part, brackets,
// blanks, a second colon, port 0, 65536, 00080) is refused: the name becomes the first directory
// of a media key, and the whole value the authority of the play URLs the API lists.
bool is_valid_host(const std::string& host);

// The "day" of a recording as the packagers name its directory: YYYY-MM-DD, digits only.
bool is_day_text(const std::string& day);
// The "time" of a recording as the packagers name its files: HH-MM-SS, digits only.
bool is_time_text(const std::string& time);

// True when `rel` may be joined under a root: no byte below 0x20 or 0x7F, no '\\', and no component
// (between '/') equal to "..". Empty components (doubled slashes) are harmless and pass.
bool is_safe_relative(const std::string& rel);

// root (expected to end in '/') followed by rel without its leading slashes; empty when rel fails
// is_safe_relative or names the root itself.
std::string safe_join(const std::string& root, const std::string& rel);

// ---- media files below the HLS/DASH root

// What a requested file key names, by its ending.
enum class MediaKind { Ts, M4s, M4a, M4v, InitMp4, Mpd, M3u8, Other };

MediaKind media_kind(const std::string& key);
// The "Content-Type" of a kind.
const char* media_content_type(MediaKind kind);
// True for the segment kinds (".ts", ".m4s", ".m4a", ".m4v", "/init.mp4").
bool is_segment_kind(MediaKind kind);

// What a media request names below the root.
struct MediaTarget {
  MediaKind kind = MediaKind::Other;
  std::string key;     // the file below the root: "<host dir>/<stream>/<file>" for the usual names
  bool valid = false;  // false: a "day"/"time" pair that names no recording ("Not Found")
};

// From the file key of a request (HTTPUtils::file_url of its Host and path) and its "day" and
// "time" parameters: ':' becomes '-' (a host's port, as the packagers name its directory), the
// application element goes, a playlist or manifest is named in the stream directory (live.m3u8,
// vod.m3u8, live.mpd, vod.mpd) or, with a day and a time of their shapes, in the backup set of that
// recording. The key still has to pass safe_join.
MediaTarget media_target(std::string key, const std::string& day, const std::string& time);

// The path of the stream a media request belongs to, from the request's decoded path: a playlist or
// manifest less its ending ("/live/cam.m3u8" -> "/live/cam"), any other file less its own element
// and a recording's day and time before it ("/live/cam/12.ts",
// "/live/cam/2024-01-31/12-00-00/3.ts",
// "/live/cam/2024-01-31/12-00-00.ts" -> "/live/cam"). Every file below the media root belongs to a
// stream, and a player is admitted to it as to the stream's playlist.
std::string media_stream_path(const std::string& path, MediaKind kind);

// A segment of a recording is asked for as <stream dir>/<day>/<time>/<name>; its bytes live in the
// backup box <stream dir>/<day>/<time><box suffix>, found through the index <...>/<time>.info.
// True when `path` has that shape (the two components before the name are a day and a time); then
// `base` is the path up to and including the time, and `name` the segment's file name.
bool split_recorded_segment(const std::string& path, std::string& base, std::string& name);
// The backup box suffix of a segment kind: ".ts", ".m4s" (".m4s" and "/init.mp4") or ".dash"
// (".m4a" and ".m4v"); empty for other kinds.
const char* backup_box_suffix(MediaKind kind);
