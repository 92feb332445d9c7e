/*
 * Checks the request texts that end up in file paths, and maps media request keys to files below
 * the HLS/DASH root. Host, day and time texts are checked position by position. is_safe_relative
 * refuses control bytes, backslashes and ".." components, so safe_join only appends below its
 * root. media_kind sorts a key by its ending, and media_target, media_stream_path and
 * split_recorded_segment use that kind and the day and time shapes to rewrite or split paths.
 */
#include "http/http_path.h"

#include <cstring>

#include "stream_model/http_utils.h"
#include "runtime/result_code.h"
#include "runtime/str_utils.h"

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits at every position but the two dashes of "NNNN-NN-NN" / "NN-NN-NN".
bool digits_with_dashes(const std::string& text, size_t length, size_t dash1, size_t dash2) {
  // A text of another length fails at once, so "2024-1-31" (9 bytes) is refused before any
  // position is looked at.
  if (text.size() != length) return false;
  for (size_t i = 0; i < length; ++i) {
    if (i == dash1 || i == dash2) {
      if (text[i] != '-') return false;
    } else if (!is_digit(text[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool is_valid_host(const std::string& host) {
  // With no colon, substr with npos takes the whole value as the name; a second colon stays in the
  // port and fails its digit test.
  const size_t colon = host.find(':');
  const std::string name = host.substr(0, colon);
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '.' || c == '-';
    if (!ok) return false;
  }
  if (colon == std::string::npos) return true;
  // A port as a URL writes it: 1 to 65535, no leading zero. "h:0", "h:99999" or "h:00080" would
  // be copied into play URLs no client can use, or name no stream at all.
  const std::string port = host.substr(colon + 1);
  if (port.empty() || port.size() > 5 || port[0] == '0') return false;
  // Five digits at most keep value below 100000, so it cannot overflow; "65536" passes the length
  // test and fails only at the final comparison.
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// "2024-01-31": 10 bytes, dashes at 4 and 7.
bool is_day_text(const std::string& day) { return digits_with_dashes(day, 10, 4, 7); }

// "12-00-00": 8 bytes, dashes at 2 and 5.
bool is_time_text(const std::string& time) { return digits_with_dashes(time, 8, 2, 5); }

bool is_safe_relative(const std::string& rel) {
  for (unsigned char c : rel)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  size_t start = 0;
  // "<=" also tests the last component, even an empty one after a trailing slash; for "a/.." the
  // components are "a" and "..", so it is refused.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    if (end - start == 2 && rel.compare(start, 2, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

std::string safe_join(const std::string& root, const std::string& rel) {
  if (!is_safe_relative(rel)) return std::string();
  // Leading slashes are dropped so the root's own slash is not doubled: root "/srv/" with rel
  // "//a/b" gives "/srv/a/b"; an empty or all-slash rel names the root itself and gives empty.
  const size_t first = rel.find_first_not_of('/');
  if (first == std::string::npos) return std::string();
  return root + rel.substr(first);
}

MediaKind media_kind(const std::string& key) {
  if (ends_with(key, ".ts")) return MediaKind::Ts;
  if (ends_with(key, ".m4s")) return MediaKind::M4s;
  if (ends_with(key, ".m4a")) return MediaKind::M4a;
  if (ends_with(key, ".m4v")) return MediaKind::M4v;
  if (ends_with(key, "/init.mp4")) return MediaKind::InitMp4;
  if (ends_with(key, ".mpd")) return MediaKind::Mpd;
  if (ends_with(key, ".m3u8")) return MediaKind::M3u8;
  return MediaKind::Other;
}

const char* media_content_type(MediaKind kind) {
  switch (kind) {
    case MediaKind::Ts:
      return "video/MP2T";
    case MediaKind::M4s:
    case MediaKind::M4v:
    case MediaKind::InitMp4:
      return "video/mp4";
    case MediaKind::M4a:
      return "audio/mp4";
    case MediaKind::Mpd:
      return "application/dash+xml";
    case MediaKind::M3u8:
      return "application/vnd.apple.mpegurl";
    case MediaKind::Other:
      break;
  }
  return "application/octet-stream";
}

bool is_segment_kind(MediaKind kind) {
  return kind == MediaKind::Ts || kind == MediaKind::M4s || kind == MediaKind::M4a ||
         kind == MediaKind::M4v || kind == MediaKind::InitMp4;
}

MediaTarget media_target(std::string key, const std::string& day, const std::string& time) {
  MediaTarget t;
  // The ':' is replaced before the ending is read, so the kind comes from the rewritten key.
  t.key = replace_all(key, ":", "-");
  t.kind = media_kind(t.key);
  t.valid = true;
  std::string app = "/";
  bool vod = false;
  if (is_segment_kind(t.kind)) {
    HTTPUtils::handle_url(t.key, vod, app);
  } else if (t.kind == MediaKind::Mpd || t.kind == MediaKind::M3u8) {
    const int rewritten = HTTPUtils::handle_url(t.key, vod, app);
    // A manifest outside the live and VOD applications is taken as it is named.
    if (t.kind == MediaKind::M3u8 || rewritten == 1) {
      // The insert goes just before the ending: "h/cam.m3u8" with day "2024-01-31" and time
      // "12-00-00" becomes "h/cam/2024-01-31/12-00-00.m3u8".
      const size_t at = t.key.rfind(t.kind == MediaKind::M3u8 ? ".m3u8" : ".mpd");
      if (day.empty() && time.empty())
        t.key.insert(at, app);  // <stream>.m3u8 -> <stream>/live.m3u8 (vod.m3u8 under vod)
      else if (is_day_text(day) && is_time_text(time))
        t.key.insert(at, "/" + day + "/" + time);
      else
        t.valid = false;
    }
  }
  return t;
}

std::string media_stream_path(const std::string& path, MediaKind kind) {
  // The path is taken to end in the kind's ending, ".mpd" (4 bytes) or ".m3u8" (5 bytes).
  if (kind == MediaKind::Mpd) return path.substr(0, path.size() - 4);
  if (kind == MediaKind::M3u8) return path.substr(0, path.size() - 5);
  const size_t file = path.rfind('/');
  std::string dir = path.substr(0, file == std::string::npos ? 0 : file);
  // Strips the last element when `is` matches it; true when it did.
  auto strip = [&dir](bool (*is)(const std::string&)) {
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos || !is(dir.substr(slash + 1))) return false;
    dir.erase(slash);
    return true;
  };
  // A segment of a recording lies in <day>/<time>/; its backup box and index are <day>/<time>.*.
  strip(&is_time_text);
  strip(&is_day_text);
  return dir;
}

bool split_recorded_segment(const std::string& path, std::string& base, std::string& name) {
  const size_t slash = path.rfind('/');
  // Each slash must leave room for a component before it; "/live/cam/2024-01-31/12-00-00/3.ts"
  // gives base "/live/cam/2024-01-31/12-00-00" and name "3.ts".
  if (slash == std::string::npos || slash == 0) return false;
  const size_t time_start = path.rfind('/', slash - 1);
  if (time_start == std::string::npos || time_start == 0) return false;
  // A recording lies in a stream directory: something comes before the day.
  const size_t day_start = path.rfind('/', time_start - 1);
  if (day_start == std::string::npos) return false;
  const size_t day_from = day_start + 1;
  const std::string time = path.substr(time_start + 1, slash - time_start - 1);
  const std::string day = path.substr(day_from, time_start - day_from);
  const std::string file = path.substr(slash + 1);
  if (!is_day_text(day) || !is_time_text(time) || file.empty()) return false;
  base = path.substr(0, slash);
  name = file;
  return true;
}

const char* backup_box_suffix(MediaKind kind) {
  switch (kind) {
    case MediaKind::Ts:
      return ".ts";
    case MediaKind::M4s:
    case MediaKind::InitMp4:
      return ".m4s";
    case MediaKind::M4a:
    case MediaKind::M4v:
      return ".dash";
    default:
      return "";
  }
}
