/*
 * Builds listing bodies: the day subdirectories of a stream directory, or the recording times of
 * one day taken from its manifest names. Both are passed through listing_text, which encodes each
 * name and ends it with CR LF.
 */
#include "storage/recordings_listing.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "stream_model/http_utils.h"
#include "storage/file_utils.h"

std::string listing_text(const std::deque<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    out += HTTPUtils::encode_url(name);
    out += "\r\n";
  }
  return out;
}

std::deque<std::string> recording_times(const std::deque<std::string>& file_names) {
  static const char* const kManifests[] = {".m3u8", ".mpd"};
  std::set<std::string> times;
  for (const std::string& name : file_names) {
    for (const char* suffix : kManifests) {
      const size_t n = std::strlen(suffix);
      // Requiring more than the suffix drops a bare ".mpd" that would list an empty time.
      if (name.size() <= n || name.compare(name.size() - n, n, suffix) != 0) continue;
      // The set merges "10-00-00.m3u8" and "10-00-00.mpd" into one "10-00-00" and yields the times
      // sorted.
      times.insert(name.substr(0, name.size() - n));
      break;
    }
  }
  return std::deque<std::string>(times.begin(), times.end());
}

std::string recordings_listing(const std::string& stream_dir, const std::string& day) {
  if (day.empty()) {
    std::deque<std::string> days;
    list_subdirs(stream_dir.c_str(), nullptr, days);
    // Directory order is unspecified, so days are sorted here to list oldest first.
    std::sort(days.begin(), days.end());
    return listing_text(days);
  }
  std::deque<Brennavoltique::_tagFileInfo> files;
  list_files((stream_dir + "/" + day).c_str(), 0, nullptr, files);
  std::deque<std::string> names;
  for (const auto& f : files) names.push_back(f.name);
  return listing_text(recording_times(names));
}
