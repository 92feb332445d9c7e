// The one safe join and the checks of the request texts that reach a path; the media kinds; the
// shape of a recorded segment; the backup index lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/http_path.h"
#include "storage/recording_index.h"
#include "runtime/result_code.h"

namespace {

// Against "/srv/media/", a leading slash is dropped, and doubled slashes, ".", spaces and UTF-8
// bytes pass untouched. ".." is refused only as a whole segment, so "..x" and "x.." pass.
// Backslashes, control bytes, DEL, an empty text and slashes alone all give the empty string.
TEST(SafeJoin, StaysUnderItsRootOrRefuses) {
  const std::string root = "/srv/media/";
  struct Case {
    std::string rel;
    std::string joined;  // empty: refused
  };
  // The NUL case is built with an explicit length of 8, because a plain literal would end at the
  // NUL and test "h/a" instead.
  const std::vector<Case> cases = {
      {"h/cam/live.m3u8", "/srv/media/h/cam/live.m3u8"},
      {"/h/cam/1.ts", "/srv/media/h/cam/1.ts"},
      {"h//cam/1.ts", "/srv/media/h//cam/1.ts"},
      {"h/cam/./1.ts", "/srv/media/h/cam/./1.ts"},
      {"h/cam/..x/1.ts", "/srv/media/h/cam/..x/1.ts"},
      {"h/cam/x../1.ts", "/srv/media/h/cam/x../1.ts"},
      {"h/c m/\xC3\xA9.ts", "/srv/media/h/c m/\xC3\xA9.ts"},
      {"..", ""},
      {"../etc/passwd", ""},
      {"h/../../etc/passwd", ""},
      {"h/cam/..", ""},
      {"/..", ""},
      {"h\\..\\x", ""},
      {std::string("h/a\0b.ts", 8), ""},
      {"h/a\nb.ts", ""},
      {"h/a\x1b.ts", ""},
      {"h/a\x7f.ts", ""},
      {"", ""},
      {"///", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.joined, safe_join(root, c.rel)) << c.rel;
}

// A port is optional and must be digits from 1 to 65535 with no leading zero, so "h:10" passes
// while "h:0", "h:099" and "h:00080" fail. Brackets, user parts, slashes and non-ASCII bytes fail,
// while ".." passes this shape check.
TEST(RequestTexts, HostDayAndTimeShapes) {
  for (const char* ok :
       {"example.com", "example.com:8080", "127.0.0.1", "a-b.c:1", "H", "..", "x:65535", "h:10"})
    EXPECT_TRUE(is_valid_host(ok)) << ok;
  for (const char* bad :
       {"",     ":80",      "a:",    "a:123456", "a:8x",    "a b",         "a/b",
        "a\\b", "[::1]:80", "u@h",   "a:1:2",    "h\r\nx",  "caf\xC3\xA9", "h:0",
        "h:00", "h:00080",  "h:099", "h:65536",  "h:99999", "h:-1",        "h:+80"})
    EXPECT_FALSE(is_valid_host(bad)) << bad;
  // Day and time are fixed shapes: zero-padded digit groups joined by hyphens, four-two-two for a
  // day and two-two-two for a time, with nothing before or after.
  EXPECT_TRUE(is_day_text("2024-05-01"));
  for (const char* bad : {"2024-5-01", "2024-05-011", "2024/05/01", "2024-05-0a", "", "../05-01x"})
    EXPECT_FALSE(is_day_text(bad)) << bad;
  EXPECT_TRUE(is_time_text("13-20-05"));
  for (const char* bad : {"13-20-5", "13:20:05", "13-20-05 ", "..-..-..", ""})
    EXPECT_FALSE(is_time_text(bad)) << bad;
}

// The ending sets kind, content type and box suffix together. Only "init.mp4" is a segment .mp4,
// and it shares the ".m4s" box; any other ".mp4" is Other. The ".m4a" and ".m4v" kinds share
// ".dash", and manifests and Other have no box.
TEST(MediaKinds, ByEndingWithTheirContentTypes) {
  struct Case {
    const char* key;
    MediaKind kind;
    const char* type;
    const char* box;
  };
  const std::vector<Case> cases = {
      {"h/s/1.ts", MediaKind::Ts, "video/MP2T", ".ts"},
      {"h/s/1.m4s", MediaKind::M4s, "video/mp4", ".m4s"},
      {"h/s/init.mp4", MediaKind::InitMp4, "video/mp4", ".m4s"},
      {"h/s/1000.m4a", MediaKind::M4a, "audio/mp4", ".dash"},
      {"h/s/1000.m4v", MediaKind::M4v, "video/mp4", ".dash"},
      {"h/s.mpd", MediaKind::Mpd, "application/dash+xml", ""},
      {"h/s.m3u8", MediaKind::M3u8, "application/vnd.apple.mpegurl", ""},
      {"h/s/x.mp4", MediaKind::Other, "application/octet-stream", ""},
      {"h/s/x.html", MediaKind::Other, "application/octet-stream", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind, media_kind(c.key)) << c.key;
    EXPECT_STREQ(c.type, media_content_type(c.kind)) << c.key;
    EXPECT_STREQ(c.box, backup_box_suffix(c.kind)) << c.key;
  }
}

// Only a day directory followed by a time directory splits. "/r/h/cam/2024-05-01/13-20-05/12.ts"
// gives base ".../13-20-05" and name "12.ts". A swapped order, a missing level, no file name or
// nothing before the day is refused.
TEST(RecordedSegment, OnlyTheDayTimeShapeLeadsToABackup) {
  std::string base, name;
  ASSERT_TRUE(split_recorded_segment("/r/h/cam/2024-05-01/13-20-05/12.ts", base, name));
  EXPECT_EQ("/r/h/cam/2024-05-01/13-20-05", base);
  EXPECT_EQ("12.ts", name);
  for (const char* no :
       {"/r/h/cam/12.ts", "/r/h/cam/2024-05-01/12.ts", "/r/h/13-20-05/2024-05-01/1.ts",
        "/r/h/cam/2024-05-01/13-20-05/", "12.ts", "2024-05-01/13-20-05/1.ts"})
    EXPECT_FALSE(split_recorded_segment(no, base, name)) << no;
}

// The name must equal the whole first field, so "1.ts" skips "11.ts" and finds its own line with
// size 2500 and offset 1000. A size of 0 is accepted, while an empty offset or a line of only two
// fields gives RC_NO_OBJECT.
TEST(BackupIndex, WholeFirstFieldDecides) {
  const std::string index =
      "11.ts|1000|0\r\n1.ts|2500|1000\r\n7.ts|12|\r\n8.ts|5\r\n9.ts|0|3500\r\n";
  struct Case {
    const char* name;
    int rc;
    uint64_t size;
    uint64_t offset;
  };
  const std::vector<Case> cases = {
      {"11.ts", 0, 1000, 0},        {"1.ts", 0, 2500, 1000},       // not found inside "11.ts"
      {"9.ts", 0, 0, 3500},         {"7.ts", RC_NO_OBJECT, 0, 0},  // empty offset
      {"8.ts", RC_NO_OBJECT, 0, 0},                                // two fields
      {"2.ts", RC_NO_OBJECT, 0, 0}, {".ts", RC_NO_OBJECT, 0, 0},  {"", RC_NO_OBJECT, 0, 0},
  };
  for (const Case& c : cases) {
    uint64_t size = 0, offset = 0;
    EXPECT_EQ(c.rc, find_index_entry(index, c.name, size, offset)) << c.name;
    EXPECT_EQ(c.size, size) << c.name;
    EXPECT_EQ(c.offset, offset) << c.name;
  }
  // A bare LF line ending is accepted. A minus sign, a leading space, a fourth field and a
  // twenty-digit number, which is beyond uint64_t, are all refused.
  uint64_t size = 0, offset = 0;
  EXPECT_EQ(0, find_index_entry("a.ts|3|4\n", "a.ts", size, offset));
  EXPECT_EQ(RC_NO_OBJECT, find_index_entry("a.ts|-3|4\r\n", "a.ts", size, offset));
  EXPECT_EQ(RC_NO_OBJECT, find_index_entry("a.ts| 3|4\r\n", "a.ts", size, offset));
  EXPECT_EQ(RC_NO_OBJECT, find_index_entry("a.ts|3|4|5\r\n", "a.ts", size, offset));
  EXPECT_EQ(RC_NO_OBJECT,
            find_index_entry("a.ts|99999999999999999999|0\r\n", "a.ts", size, offset));
}

}  // namespace

namespace {

// Within live or vod the application moves behind the stream, so "h/live/cam.mpd" becomes
// "h/cam/live.mpd", and a colon in the host becomes a hyphen. A manifest given both day and time
// names that recording instead; either one alone, or a wrong shape, is invalid. Segments drop the
// application, and other keys stay as named.
TEST(MediaTarget, KeysOfTheStreamDirectoryAndItsRecordings) {
  struct Case {
    std::string key, day, time;
    std::string target;  // empty: not valid
  };
  const std::vector<Case> cases = {
      {"h:1936/live/cam.m3u8", "", "", "h-1936/cam/live.m3u8"},
      {"h/vod/cam.m3u8", "", "", "h/cam/vod.m3u8"},
      {"h/live/cam.mpd", "", "", "h/cam/live.mpd"},
      {"h/live/cam.m3u8", "2024-05-01", "13-20-05", "h/cam/2024-05-01/13-20-05.m3u8"},
      {"h/live/cam.mpd", "2024-05-01", "13-20-05", "h/cam/2024-05-01/13-20-05.mpd"},
      {"h/live/cam.m3u8", "2024-05-01", "", ""},
      {"h/live/cam.m3u8", "", "13-20-05", ""},
      {"h/live/cam.m3u8", "../..", "13-20-05", ""},
      {"h/live/cam.m3u8", "2024-05-01", "13-20-05/../x", ""},
      // A manifest outside the two applications is taken as named, day and time unread.
      {"h/other/cam.mpd", "x", "", "h/other/cam.mpd"},
      {"h/live/cam/12.ts", "", "", "h/cam/12.ts"},
      {"h/vod/cam/2024-05-01/13-20-05/12.ts", "", "", "h/cam/2024-05-01/13-20-05/12.ts"},
      {"h/live/cam/init.mp4", "", "", "h/cam/init.mp4"},
      {"h/live/x.bin", "", "", "h/live/x.bin"},
  };
  for (const Case& c : cases) {
    const MediaTarget t = media_target(c.key, c.day, c.time);
    EXPECT_EQ(!c.target.empty(), t.valid) << c.key;
    if (t.valid) {
      EXPECT_EQ(c.target, t.key) << c.key;
    }
  }
}

// The stream a media file belongs to, which its player is admitted to: every file of a stream's
// directory (live segments, recorded segments, backup boxes and indexes) leads to the stream, and
// never to a name inside it.
TEST(MediaStreamPath, EveryFileLeadsToItsStream) {
  // A manifest's stream is its path without the ending, so "/live/cam/live.m3u8" gives
  // "/live/cam/live". A segment's stream is its directory, climbing past day and time directories.
  // A box or index directly under the day directory also climbs to the stream.
  const struct {
    const char* path;
    MediaKind kind;
    const char* stream;
  } cases[] = {
      {"/live/cam.m3u8", MediaKind::M3u8, "/live/cam"},
      {"/live/cam.mpd", MediaKind::Mpd, "/live/cam"},
      {"/vod/a/b.m3u8", MediaKind::M3u8, "/vod/a/b"},
      {"/live/cam/12.ts", MediaKind::Ts, "/live/cam"},
      {"/live/cam/init.mp4", MediaKind::InitMp4, "/live/cam"},
      {"/live/cam/1700000000.m4v", MediaKind::M4v, "/live/cam"},
      {"/live/cam/2024-05-01/13-20-05/12.ts", MediaKind::Ts, "/live/cam"},
      {"/live/cam/2024-05-01/13-20-05.ts", MediaKind::Ts, "/live/cam"},
      {"/live/cam/2024-05-01/13-20-05.info", MediaKind::Other, "/live/cam"},
      {"/live/cam/live.m3u8", MediaKind::M3u8, "/live/cam/live"},
      {"/live/a/b/3.m4s", MediaKind::M4s, "/live/a/b"},
      // What names no stream stays so: the identity refuses it.
      {"/live/./cam/12.ts", MediaKind::Ts, "/live/./cam"},
      {"/live/12.ts", MediaKind::Ts, "/live"},
      {"12.ts", MediaKind::Ts, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.stream, media_stream_path(c.path, c.kind)) << c.path;
}

}  // namespace
