#pragma once
// Where the segment names of a stream directory go on from, so that no name is ever served with
// two contents. A list that ended (its publisher gone past the hold, or the server stopped) may
// have been fetched, and its segments cached, by players, proxies and CDNs under their names
// ("12.ts", "48213.m4v"); a later publisher of the stream writes into the same directory. Its HLS
// segments are numbered on from the highest number any list of the directory named (the media
// sequence too), and its DASH timeline, whose times name the segments, starts after the latest
// one any manifest of it listed.
//
// What is known comes from two places: what an earlier life of the directory left on disk, its
// segment files and lists (read_name_series, on the file writer thread), and, once the clean-up
// of an ended stream has removed them, this process's memory of what they said (NameSeriesMemory,
// noted by the clean-up as it removes them). A directory whose files all went before a restart,
// or that an operator emptied, has nothing left to go on from. The earlier files
// themselves are left where they are: they go with the directory's clean-up once the stream ends
// (another stream's packager may be writing the same directory, so none of ours removes a file
// it did not write).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

struct NameSeries {
  // HLS: the least number (and media sequence number) the next segment may take.
  int64_t hls_next = 0;
  // DASH: the latest end (timeline milliseconds) of a segment any manifest listed or any file
  // names; INT64_MIN: none.
  int64_t dash_end = INT64_MIN;
  // Takes the later of each bound.
  void merge_bounds(const NameSeries& other);
  // What one file name of the directory says (a segment of either kind; anything else nothing).
  void note_file(const std::string& name);
  // What a list of the directory says: an HLS playlist ("live.m3u8", "vod.m3u8": its media
  // sequence and the numbers of the segments it names) or a DASH manifest ("live.mpd",
  // "vod.mpd": the ends of its timeline entries). Other names say nothing.
  void note_list(const std::string& name, const std::string& text);
};

// The bytes of a list read at most: a live list is a few KiB, a recording's running list grows
// with it; what lies beyond is not read (its newest entries are at its end, so a list that large
// is read from its last bytes).
constexpr size_t kMaxSeriesListBytes = 4u << 20;

// What the files of the stream directory `dir` say: its segment files and lists. Reached below
// the confined media root without following a symbolic link (storage/root_walk.h); a directory
// that is missing, or a link, says nothing. Runs on the file writer thread.
NameSeries read_name_series(const std::string& dir);

// The bounds the clean-up found in the lists and segments it removed, by stream directory: at
// most kMaxDirs directories, the oldest noted going first. Event thread only.
class NameSeriesMemory {
 public:
  static constexpr size_t kMaxDirs = 4096;
  static NameSeriesMemory& shared();

  // The files of `dir` said `bounds` as they went (merged with what is known).
  void note(const std::string& dir, const NameSeries& bounds);
  // What is known of `dir` (nothing served: the defaults).
  NameSeries recall(const std::string& dir) const;
  size_t size() const { return known_.size(); }

 private:
  std::unordered_map<std::string, NameSeries> known_;
  std::deque<std::string> order_;  // the directories in the order they were first noted
};
