// The recordings listing of a day: what the HLS and DASH backups leave in a day directory, and
// the times a client is told it may play.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "storage/recordings_listing.h"

namespace {

namespace fs = std::filesystem;

// The lines of a listing, in its order.
std::vector<std::string> lines(const std::string& body) {
  std::vector<std::string> out;
  for (size_t at = 0; at < body.size();) {
    const size_t end = body.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back("unterminated: " + body.substr(at));
      break;
    }
    out.push_back(body.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// A fresh stream directory holding `entries` (a trailing '/' makes a directory), made in the
// order given.
std::string make_stream_dir(const std::vector<std::string>& entries) {
  char tmpl[] = "/tmp/mv_listing_XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return std::string();
  const std::string stream = tmpl;
  for (const std::string& e : entries) {
    const std::string path = stream + "/" + e;
    fs::create_directories(fs::path(path).parent_path());
    if (e.back() == '/')
      fs::create_directories(path);
    else
      std::ofstream(path) << "x";
  }
  return stream;
}

}  // namespace

// Every recording once, HLS and DASH alike, and only those whose manifest is in place: the backups
// write it aside (".tmp") and rename it last, so a box or index without it is not yet playable.
TEST(RecordingsListing, EachRecordingOnceWhenItsManifestIsThere) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // in the day directory; a trailing '/' makes a directory
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"HLS", {"10-00-00.m3u8", "10-00-00.ts", "10-00-00.info"}, {"10%2D00%2D00"}},
      {"DASH",
       {"10-00-00.mpd", "10-00-00.dash", "10-00-00.info", "10-00-00.m4a", "10-00-00.m4v"},
       {"10%2D00%2D00"}},
      {"HLS and DASH at one time",
       {"10-00-00.m3u8", "10-00-00.ts", "10-00-00.mpd", "10-00-00.dash", "10-00-00.info"},
       {"10%2D00%2D00"}},
      {"several",
       {"10-00-00.mpd", "10-00-00_1.mpd", "10-01-00.m3u8", "10-02-00.mpd", "10-02-00.m3u8"},
       {"10%2D00%2D00", "10%2D00%2D00%5F1", "10%2D01%2D00", "10%2D02%2D00"}},
      {"manifests still being written",
       {"11-00-00.mpd.tmp", "11-00-00.dash", "11-00-00.info", "12-00-00.m3u8.tmp", "12-00-00.ts"},
       {}},
      {"a box without its manifest", {"13-00-00.dash", "13-00-00.info", "13-00-00.m4v"}, {}},
      {"names that only hold a manifest's ending",
       {"a.m3u8.bak", "b.mpdx", ".mpd", ".m3u8", "c.m3u"},
       {}},
      {"a directory is no recording", {"14-00-00.mpd/", "15-00-00.m3u8/"}, {}},
      {"empty day", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> entries{"2026-12-15/"};
    for (const std::string& f : c.files) entries.push_back("2026-12-15/" + f);
    const std::string stream = make_stream_dir(entries);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ(lines(recordings_listing(stream, "2026-12-15")), c.listed) << c.name;
    EXPECT_EQ(recordings_listing(stream, ""), "2026%2D12%2D15\r\n") << c.name;
    fs::remove_all(stream);
  }
}

// Times are sorted, each once, whatever order the names come in.
TEST(RecordingsListing, TimesAreSortedEachOnce) {
  EXPECT_EQ(recording_times({"b.mpd", "a.m3u8", "b.m3u8", "b.dash", "a.mpd", "c.mpd.tmp", "c.mpd"}),
            (std::deque<std::string>{"a", "b", "c"}));
}

// Days and a day's recordings are listed oldest first, whatever order the directory gives
// (here they are made newest first, and across a year and a midnight).
TEST(RecordingsListing, DaysAndTimesAreListedOldestFirst) {
  const std::string stream = make_stream_dir({
      "2027-01-01/",
      "2026-12-31/",
      "2026-02-03/",
      "2026-12-31/23-59-00.mpd",
      "2026-12-31/23-59-00_1.mpd",
      "2026-12-31/10-00-00.m3u8",
      "2026-12-31/00-00-01.mpd",
      "2026-12-31/09-30-00.mpd",
  });
  ASSERT_FALSE(stream.empty());
  EXPECT_EQ(lines(recordings_listing(stream, "")),
            (std::vector<std::string>{"2026%2D02%2D03", "2026%2D12%2D31", "2027%2D01%2D01"}));
  EXPECT_EQ(lines(recordings_listing(stream, "2026-12-31")),
            (std::vector<std::string>{"00%2D00%2D01", "09%2D30%2D00", "10%2D00%2D00",
                                      "23%2D59%2D00", "23%2D59%2D00%5F1"}));
  fs::remove_all(stream);
}
