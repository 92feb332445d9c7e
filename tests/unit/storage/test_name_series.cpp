// Where a later publisher's segment names go on from: what a stream directory's files and lists
// say, read without following a link, and what the process remembers of the packagers that ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "storage/name_series.h"
#include "storage/root_walk.h"
#include "unit/temp_dir_test_util.h"

namespace {

// Each row starts a fresh NameSeries and feeds every file to both note_file and note_list, so a
// row shows what its names and list texts add up to; an empty row leaves hls_next at 0 and
// dash_end at INT64_MIN.
TEST(NameSeries, WhatEachFileAndListSays) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // name, text (lists only)
    int64_t hls_next;
    int64_t dash_end;
  };
  // Names 12 and 13 give 14, while sequence 9 with two entries reaches only 11, so 14 is expected.
  const std::string live =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:9\n"
      "#EXTINF:6.000,\ncam/12.ts\n#EXTINF:6.000,\ncam/13.ts\n#EXT-X-ENDLIST\n";
  // One entry after sequence 30 gives 31, which is more than the 21 that name 20 would give.
  const std::string sequence_ahead =  // lost segments: the media sequence is behind the names
      "#EXTM3U\r\n#EXT-X-MEDIA-SEQUENCE:30\r\n#EXTINF:6.000,\r\ncam/20.ts\r\n";
  // The entry ends are 7000, 12000, 12300 (12000 plus three repeats of 100) and -40, and the file
  // 12200.m4v gives 12201, so 12300 is expected.
  const std::string mpd =
      "<MPD>\n<S t=\"1000\" d=\"6000\"/>\n<S t=\"7000\" d=\"5000\"/>\n"
      "<S t=\"12000\" d=\"100\" r=\"2\"/>\n<S t=\"-50\" d=\"10\"/>\n</MPD>\n";
  // In the DASH row, name 480 gives 481 and -20 lowers nothing; a number too large for int64_t, a
  // ".tmp" suffix, or "9.ts" inside a non-list file counts for nothing.
  const Row rows[] = {
      {"nothing", {}, 0, INT64_MIN},
      {"segment files", {{"0.ts", ""}, {"14.ts", ""}, {"3.m4s", ""}}, 15, INT64_MIN},
      {"a playlist's names and its media sequence", {{"live.m3u8", live}}, 14, INT64_MIN},
      {"a media sequence ahead of the names", {{"vod.m3u8", sequence_ahead}}, 31, INT64_MIN},
      {"DASH files name their starts", {{"480.m4v", ""}, {"-20.m4a", ""}}, 0, 481},
      {"a manifest's entries end later", {{"live.mpd", mpd}, {"12200.m4v", ""}}, 0, 12300},
      {"other names say nothing",
       {{"init.mp4", ""},
        {"set0.spool", ""},
        {"x.ts", ""},
        {"12.ts.tmp", ""},
        {"notes", "9.ts"},
        {"99999999999999999999.ts", ""}},
       0,
       INT64_MIN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    NameSeries s;
    for (const auto& [name, text] : row.files) {
      s.note_file(name);
      s.note_list(name, text);
    }
    EXPECT_EQ(s.hls_next, row.hls_next);
    EXPECT_EQ(s.dash_end, row.dash_end);
  }
}

class NameSeriesDirTest : public unit_test::TempDirTest {
 protected:
  // Resets the confinement after each test, so later tests are not confined to this one's
  // temporary root.
  void TearDown() override { confine_files_to(""); }
};

TEST_F(NameSeriesDirTest, ReadsTheDirectoryAndFollowsNoLink) {
  tmp_.write("_default_/cam/7.ts", "x");
  tmp_.write("_default_/cam/live.m3u8", "#EXT-X-MEDIA-SEQUENCE:5\n#EXTINF:1.000,\ncam/7.ts\n");
  tmp_.write("_default_/cam/live.mpd", "<S t=\"4000\" d=\"2000\"/>");
  tmp_.write("_default_/cam/2024-01-01/90.ts", "x");  // a recording's copy names nothing here
  tmp_.write("elsewhere/50.ts", "x");
  // 51.ts is a link, and the expected 8 shows it is not counted, since counting it would give 52.
  ASSERT_EQ(::symlink((root_ + "/elsewhere/50.ts").c_str(), path("_default_/cam/51.ts").c_str()),
            0);
  ASSERT_EQ(::symlink((root_ + "/elsewhere").c_str(), path("_default_/linked").c_str()), 0);
  for (const char* root : {"", "root"}) {
    SCOPED_TRACE(*root ? "below the confined root" : "no confinement");
    confine_files_to(*root ? root_ + "/" : std::string());
    const NameSeries s = read_name_series(path("_default_/cam"));
    EXPECT_EQ(s.hls_next, 8);
    // The playlist's own sequence 5 plus one entry gives only 6, so 8 comes from file 7.ts, and
    // 6000 is the end of t=4000 plus d=2000.
    EXPECT_EQ(s.dash_end, 6000);
    // A stream directory that is a link, or none at all, says nothing.
    EXPECT_EQ(read_name_series(path("_default_/linked")).hls_next, 0);
    EXPECT_EQ(read_name_series(path("_default_/gone")).hls_next, 0);
  }
}

TEST(NameSeriesMemory, KeepsTheLaterBoundsOfABoundedNumberOfDirectories) {
  NameSeriesMemory memory;
  NameSeries a;
  a.hls_next = 12;
  memory.note("/m/_default_/a", a);
  NameSeries b;
  b.hls_next = 3;
  b.dash_end = 9000;
  // Noting the same directory again keeps the larger value of each field: hls 12 over 3, and dash
  // 9000 over INT64_MIN.
  memory.note("/m/_default_/a", b);
  EXPECT_EQ(memory.recall("/m/_default_/a").hls_next, 12);
  EXPECT_EQ(memory.recall("/m/_default_/a").dash_end, 9000);
  EXPECT_EQ(memory.recall("/m/_default_/b").hls_next, 0);
  EXPECT_EQ(memory.recall("/m/_default_/b").dash_end, INT64_MIN);
  // kMaxDirs more directories push out "a", the oldest entry, while the size stays at the bound.
  for (size_t i = 0; i < NameSeriesMemory::kMaxDirs; ++i)
    memory.note("/m/_default_/s" + std::to_string(i), a);
  EXPECT_EQ(memory.size(), NameSeriesMemory::kMaxDirs);
  // The oldest went to make room.
  EXPECT_EQ(memory.recall("/m/_default_/a").hls_next, 0);
  EXPECT_EQ(memory.recall("/m/_default_/s1").hls_next, 12);
}

}  // namespace
