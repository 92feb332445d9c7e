// The HLS file store in a temporary directory: segment and playlist files, live deletions, dated
// backups with their index, recycling, the final backup and the failure paths.
#include <gtest/gtest.h>
#include <signal.h>
#include <st.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hls/hls_maker_imp.h"
#include "storage/file_jobs.h"
#include "stream_model/loss_ledger.h"
#include "config/rtmp_config.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), std::streamsize(bytes.size()));
}

std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A VOD list entry for segment file n.ts, listed as media sequence number n.
hlsSegment entry(int n, int64_t ms) {
  hlsSegment seg{true, ms, std::to_string(n) + ".ts"};
  seg.number = n;
  seg.sequence = n;
  return seg;
}

// 13:20:05 local time on 1 May 2024, in milliseconds.
int64_t may_first_ms() {
  tm t{};
  t.tm_year = 124;
  t.tm_mon = 4;
  t.tm_mday = 1;
  t.tm_hour = 13;
  t.tm_min = 20;
  t.tm_sec = 5;
  t.tm_isdst = -1;
  return int64_t(mktime(&t)) * 1000 + 250;
}

class Store : public HlsMakerImp {
 public:
  Store(const std::string& dir, bool vod, const std::string& stream = "cam1")
      : HlsMakerImp(dir, stream, vod, 65536) {
    // The final backup reads the clock after this object's own part is gone: share the value.
    setClock([w = wall] { return *w; });
  }
  std::shared_ptr<int64_t> wall = std::make_shared<int64_t>(may_first_ms());
  using HlsMakerImp::onOpenTs;
  using HlsMakerImp::onWriteHlsLive;
  using HlsMakerImp::onWriteHlsVod;
  using HlsMakerImp::onWriteMp4Backup;
  using HlsMakerImp::onWriteTsBackup;
  std::vector<hlsSegment>& vod() { return vod_list_; }
  std::vector<std::string>& recycler() { return recycler_; }

  // One 188-byte packet per call, filled with `tag`.
  void packet(long ms, bool key, char tag) {
    const std::string p(188, tag);
    ts_data(p.data(), unsigned(p.size()), ms, key);
  }
  // Segment n of either form, 1 s long, `packets` packets of its tag ('a' + n): TS segments are
  // cut at the next segment's first packet (or the stream's end), fMP4 ones come whole.
  void segment(int n, bool mp4, int packets = 2) {
    const std::string bytes(size_t(188 * packets), char('a' + n));
    if (mp4) {
      m4s_data(bytes.data(), unsigned(bytes.size()), 1000, true);
      return;
    }
    for (int k = 0; k < packets; ++k) packet(100 + n * 1000 + k, k == 0, char('a' + n));
  }
};

// How many lines of `log` say that the stream's writes began failing.
int failing_lines(const std::string& log) {
  int n = 0;
  for (size_t at = log.find(" cam1: cannot write "); at != std::string::npos;
       at = log.find(" cam1: cannot write ", at + 1))
    ++n;
  return n;
}

// The file names a playlist text names, in order.
std::vector<std::string> named(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind('/') + 1));
  return out;
}

class HlsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RTMPConfig::resetDefaults();
    char tmpl[] = "/tmp/mv_hls_store_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    dir = root + "/H-1936/cam1";
  }
  void TearDown() override {
    RTMPConfig::resetDefaults();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
  std::string dir;
  const std::string day = "2024-05-01";
};

TEST_F(HlsStoreTest, LiveSegmentsPlaylistAndDeletions) {
  RTMPConfig::mHlsDuration = 1;
  {
    Store s(dir + "/", false);  // a trailing slash is dropped
    EXPECT_EQ(s.getUrl(), dir);
    EXPECT_TRUE(fs::is_directory(dir));
    for (int n = 0; n < 8; ++n) {
      s.packet(100 + n * 1000, true, char('a' + n));
      s.packet(100 + n * 1000 + 500, false, char('a' + n));
      // The wall clock runs twice as fast as the media: the playlists that named a file have
      // been played out (3 s plus the 1 s target) before the count lets it go.
      *s.wall += 2000;
    }
    // Opening 7 deleted 1 (S 3 + L 4 - 1 = 6 files kept): 0 and 1 are gone.
    EXPECT_EQ(names_in(dir),
              (std::set<std::string>{"2.ts", "3.ts", "4.ts", "5.ts", "6.ts", "7.ts", "live.m3u8"}));
    EXPECT_EQ(slurp(dir + "/5.ts"), std::string(376, 'f'));
    EXPECT_EQ(slurp(dir + "/live.m3u8"),
              "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:1\n"
              "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:1.000,\ncam1/4.ts\n#EXTINF:1.000,\ncam1/5.ts\n"
              "#EXTINF:1.000,\ncam1/6.ts\n");
  }
  // Live files stay after the store is gone; the playlist lists the stream's last segment (its
  // bytes, to its last packet; one more kept to cover three target durations) and says the list
  // has ended: no one continues it.
  EXPECT_EQ(slurp(dir + "/7.ts"), std::string(376, 'h'));
  EXPECT_EQ(slurp(dir + "/live.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:4\n#EXTINF:1.000,\ncam1/4.ts\n#EXTINF:1.000,\ncam1/5.ts\n"
            "#EXTINF:1.000,\ncam1/6.ts\n#EXTINF:0.500,\ncam1/7.ts\n#EXT-X-ENDLIST\n");
}

// A segment's bytes reach its file in several hand-overs of the 64 KiB buffer; the file is opened
// once at the segment's start (and closed at its cut), not once per hand-over. (The playlists are
// the store's own jobs, which look at the files they name first: the writer's figure leaves them
// out.)
TEST_F(HlsStoreTest, ASegmentFileIsOpenedOnceHoweverManyHandOvers) {
  RTMPConfig::mHlsDuration = 1;
  Store s(dir, false);
  const uint64_t opened = FileJobs::shared().opened_files();
  const int packets = 1000;  // 188 000 bytes a segment: three hand-overs and the rest
  for (int n = 0; n < 4; ++n)
    for (int k = 0; k < packets; ++k) s.packet(100 + n * 1000 + k / 2, k == 0, char('a' + n));
  EXPECT_EQ(slurp(dir + "/1.ts"), std::string(188 * packets, 'b'));
  EXPECT_EQ(slurp(dir + "/2.ts"), std::string(188 * packets, 'c'));
  // Segments 0 to 3 opened, each once.
  EXPECT_EQ(FileJobs::shared().opened_files() - opened, 4u);
  EXPECT_EQ(named(slurp(dir + "/live.m3u8")), (std::vector<std::string>{"0.ts", "1.ts", "2.ts"}));
}

// The TS writer hands the store an access unit's packets at once; a key picture's run is larger
// than a hand-over. Each hand-over fills the buffer to its size, never past it, and the file
// holds every byte in order.
TEST_F(HlsStoreTest, AUnitLargerThanAHandOverGoesInFullPiecesAndWhole) {
  RTMPConfig::mHlsDuration = 1;
  Store s(dir, false);
  std::string expected;
  struct Unit {
    size_t packets;
    uint64_t hand_overs;  // appends the unit makes with a 64 KiB buffer
  };
  // 94 000 bytes: one full piece, 28 464 kept; + 1880 kept; + 65 612: one more full piece.
  const Unit units[] = {{500, 1}, {10, 0}, {349, 1}};
  long ms = 100;
  for (const Unit& u : units) {
    std::string bytes(188 * u.packets, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((expected.size() + i) * 7 % 251);
    const uint64_t before = FileJobs::shared().done_jobs();
    s.ts_data(bytes.data(), unsigned(bytes.size()), ms, ms == 100);
    // The first unit's count holds the segment's opening as well.
    if (ms == 100)
      EXPECT_GE(FileJobs::shared().done_jobs() - before, u.hand_overs + 1);
    else
      EXPECT_EQ(FileJobs::shared().done_jobs() - before, u.hand_overs) << u.packets << " packets";
    expected += bytes;
    ms += 10;
  }
  s.packet(1200, true, 'z');  // cuts segment 0
  EXPECT_EQ(slurp(dir + "/0.ts"), expected);
}

TEST_F(HlsStoreTest, BackupIndexBoxAndPlaylist) {
  RTMPConfig::mHlsVodCache = 20;
  Store s(dir, true);
  spit(dir + "/7.ts", std::string(1000, '7'));
  spit(dir + "/8.ts", std::string(2500, '8'));
  spit(dir + "/9.ts", "");
  spit(dir + "/vod.m3u8", "running");
  s.vod() = {entry(7, 5000), entry(8, 5000), entry(9, 4000)};
  s.onWriteTsBackup();
  const std::string base = dir + "/" + day + "/13-20-05";
  EXPECT_EQ(names_in(dir + "/" + day),
            (std::set<std::string>{"13-20-05.ts", "13-20-05.info", "13-20-05.m3u8"}));
  EXPECT_EQ(slurp(base + ".ts"), std::string(1000, '7') + std::string(2500, '8'));
  EXPECT_EQ(slurp(base + ".info"), "7.ts|1000|0\r\n8.ts|2500|1000\r\n9.ts|0|3500\r\n");
  EXPECT_EQ(slurp(base + ".m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:7\n#EXTINF:5.000,\ncam1/2024%2D05%2D01/13%2D20%2D05/7.ts\n"
            "#EXTINF:5.000,\ncam1/2024%2D05%2D01/13%2D20%2D05/8.ts\n"
            "#EXTINF:4.000,\ncam1/2024%2D05%2D01/13%2D20%2D05/9.ts\n#EXT-X-ENDLIST\n");
  EXPECT_FALSE(fs::exists(dir + "/vod.m3u8"));
  EXPECT_TRUE(s.vod().empty());
  EXPECT_EQ(s.recycler().size(), 3u);
  EXPECT_TRUE(fs::exists(dir + "/7.ts"));  // kept until the recycler is full
}

TEST_F(HlsStoreTest, BackupsInTheSameSecondKeepEachOther) {
  Store s(dir, true);
  spit(dir + "/1.ts", "one");
  s.vod() = {entry(1, 5000)};
  s.onWriteTsBackup();
  spit(dir + "/2.ts", "two");
  s.vod() = {entry(2, 5000)};
  s.onWriteTsBackup();
  s.onWriteTsBackup();  // an empty one too
  const std::string d = dir + "/" + day + "/";
  EXPECT_EQ(slurp(d + "13-20-05.ts"), "one");
  EXPECT_EQ(slurp(d + "13-20-05_1.ts"), "two");
  EXPECT_EQ(slurp(d + "13-20-05_1.info"), "2.ts|3|0\r\n");
  EXPECT_NE(slurp(d + "13-20-05_1.m3u8").find("cam1/2024%2D05%2D01/13%2D20%2D05%5F1/2.ts\n"),
            std::string::npos);
  EXPECT_EQ(slurp(d + "13-20-05_2.ts"), "");
  EXPECT_EQ(slurp(d + "13-20-05_2.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:0\n"
            "#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-ENDLIST\n");
}

// A listed segment whose file went (removed by hand) is neither in the box nor listed; the one
// after it is a break in the recording, and the stream counts it lost.
TEST_F(HlsStoreTest, SegmentsThatCannotBeReadAreLeftOutOfTheBackup) {
  Store s(dir, true);
  spit(dir + "/7.ts", std::string(1000, '7'));
  spit(dir + "/9.ts", std::string(10, '9'));
  s.vod() = {entry(7, 5000), entry(8, 5000), entry(9, 5000)};
  s.onWriteTsBackup();
  const std::string base = dir + "/" + day + "/13-20-05";
  EXPECT_EQ(slurp(base + ".info"), "7.ts|1000|0\r\n9.ts|10|1000\r\n");
  EXPECT_EQ(slurp(base + ".ts").size(), 1010u);
  EXPECT_EQ(slurp(base + ".m3u8").find("8.ts"), std::string::npos);
  EXPECT_NE(slurp(base + ".m3u8")
                .find("#EXT-X-DISCONTINUITY\n#EXTINF:5.000,\ncam1/"
                      "2024%2D05%2D01/13%2D20%2D05/9.ts\n"),
            std::string::npos)
      << slurp(base + ".m3u8");
  EXPECT_EQ(s.recycler().size(), 2u);
  EXPECT_TRUE(s.vod().empty());
  EXPECT_EQ(s.segmentsLost(), 1u);
}

// An fMP4 recording plays only behind its init segment: a backup that finds none makes nothing
// and keeps its segments; the next one, with the init segment back, holds it first.
TEST_F(HlsStoreTest, AnFmp4BackupWithoutItsInitSegmentIsNotMade) {
  RTMPConfig::mHlsMode = 1;
  Store s(dir, true);
  spit(dir + "/3.m4s", "three");
  hlsSegment seg = entry(3, 1000);
  seg.name = "3.m4s";
  s.vod() = {seg};
  testing::internal::CaptureStderr();
  s.onWriteMp4Backup();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("cam1: cannot write backup 2024-05-01/13-20-05: No such file or directory"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.vod().size(), 1u);
  EXPECT_TRUE(names_in(dir + "/" + day).empty());
  spit(dir + "/init.mp4", "INIT");
  s.onWriteMp4Backup();
  EXPECT_EQ(slurp(dir + "/" + day + "/13-20-05.info"), "init.mp4|4|0\r\n3.m4s|5|4\r\n");
  EXPECT_EQ(slurp(dir + "/" + day + "/13-20-05.m4s"), "INITthree");
  EXPECT_TRUE(s.vod().empty());
}

// The final backup fails (its day directory cannot be made): it counts as incomplete in the
// stream's end line and in the loss ledger, and what it could not take stays named by the running
// VOD playlist, on disk. When that playlist cannot be rewritten either, it goes rather than name
// files that go, and its segments count as lost. A segment whose file went meanwhile is named
// by no list, and lost.
TEST_F(HlsStoreTest, AFinalBackupThatFailsIsToldAndLosesNothingItCanKeep) {
  struct Row {
    const char* what;
    bool list_blocked;                // the running VOD playlist cannot be rewritten
    bool one_went;                    // 1.ts was removed under the store
    const char* end;                  // the end line's tail
    std::vector<std::string> listed;  // what the running VOD playlist names at the end
  };
  const Row rows[] = {
      {"the running list keeps its segments",
       false,
       false,
       "0 segments not written, 1 backups incomplete",
       {"0.ts", "1.ts", "2.ts"}},
      {"the running list cannot be rewritten",
       true,
       false,
       "3 segments not written, 1 backups incomplete",
       {}},
      {"a segment's file went",
       false,
       true,
       "1 segments not written, 1 backups incomplete",
       {"0.ts", "2.ts"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    fs::remove_all(root, ec);
    RTMPConfig::resetDefaults();
    RTMPConfig::mHlsDuration = 1;
    loss_ledger::clear();
    testing::internal::CaptureStderr();
    auto s = std::make_unique<Store>(dir, true);
    for (int n = 0; n < 3; ++n) s->segment(n, false);
    spit(dir + "/" + day, "x");  // in the way of the day directory
    if (row.list_blocked) fs::create_directories(dir + "/vod.m3u8.tmp");
    if (row.one_went) fs::remove(dir + "/1.ts");
    HlsMakerImp::finish(std::move(s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cam1: cannot write backup directory 2024-05-01: Not a directory"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string("cam1 lost: ") + row.end + "\n"), std::string::npos) << err;
    EXPECT_EQ(loss_ledger::summary(), std::string("cam1 hls: ") + row.end);
    const std::string vod = slurp(dir + "/vod.m3u8");
    if (row.list_blocked) {
      EXPECT_FALSE(fs::exists(dir + "/vod.m3u8"));
    } else {
      EXPECT_EQ(named(vod), row.listed);
    }
    for (const std::string& name : named(vod)) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
    for (const std::string& name : named(slurp(dir + "/live.m3u8")))
      EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  }
  loss_ledger::clear();
}

// A backup that cannot write all of itself writes nothing: no box or index is left behind, no
// playlist names what it could not write, the running VOD playlist and the list stay, the failure
// is said once, and the next backup takes the kept segments once the obstacle is gone.
TEST_F(HlsStoreTest, FailedBackupKeepsTheVodList) {
  struct Case {
    const char* what;
    std::function<void(const std::string& day_dir)> obstacle;
    const char* message;
  };
  const Case cases[] = {
      {"day is a file", [](const std::string& d) { spit(d, "x"); },
       "cannot write backup directory 2024-05-01: Not a directory"},
      // Nothing can be created in /proc, whoever runs the test.
      {"box cannot be created",
       [](const std::string& d) { fs::create_directory_symlink("/proc/self", d); },
       "cannot write backup 2024-05-01/13-20-05: "},
      {"playlist cannot be written",
       [](const std::string& d) { fs::create_directories(d + "/13-20-05.m3u8.tmp"); },
       "cannot write backup 2024-05-01/13-20-05: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove_all(root, ec);
    Store s(dir, true);
    spit(dir + "/7.ts", "seven");
    spit(dir + "/vod.m3u8", "running");
    const std::string day_dir = dir + "/" + day;
    c.obstacle(day_dir);
    s.vod() = {entry(7, 5000)};
    testing::internal::CaptureStderr();
    s.onWriteTsBackup();
    s.onWriteTsBackup();  // failing again: not said again
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hls("), std::string::npos) << err;
    EXPECT_NE(err.find(std::string(" cam1: ") + c.message), std::string::npos) << err;
    EXPECT_NE(err.find("(not listed until writes succeed again)"), std::string::npos) << err;
    EXPECT_EQ(failing_lines(err), 1) << err;
    EXPECT_EQ(s.backupsIncomplete(), 2u);
    EXPECT_EQ(s.vod().size(), 1u);
    EXPECT_EQ(slurp(dir + "/vod.m3u8"), "running");
    EXPECT_TRUE(s.recycler().empty());
    EXPECT_EQ(slurp(dir + "/7.ts"), "seven");
    if (fs::is_directory(fs::symlink_status(day_dir))) {
      for (const std::string& name : names_in(day_dir))
        EXPECT_EQ(name.find(".m3u8.tmp"), name.size() - 9) << "left behind: " << name;
    }
    // Once the obstacle is gone the next backup takes the kept segment.
    fs::remove_all(day_dir);
    s.onWriteTsBackup();
    EXPECT_EQ(slurp(day_dir + "/13-20-05.ts"), "seven");
    EXPECT_EQ(slurp(day_dir + "/13-20-05.info"), "7.ts|5|0\r\n");
    EXPECT_TRUE(s.vod().empty());
  }
}

TEST_F(HlsStoreTest, RecyclerKeepsTheVodCacheButNeverLessThanTheWindow) {
  struct Case {
    uint32_t vod_cache;
    size_t kept;
  };
  for (const Case& c : {Case{4, 4}, Case{1, 3}}) {
    RTMPConfig::mHlsVodCache = c.vod_cache;
    {
      Store s(dir, true);
      std::vector<hlsSegment> list;
      for (int n = 0; n < 6; ++n) {
        spit(dir + "/" + std::to_string(n) + ".ts", "x");
        list.push_back(entry(n, 1000));
      }
      s.vod() = list;
      s.onWriteTsBackup();
      for (int n = 0; n < 6; ++n)
        EXPECT_EQ(fs::exists(dir + "/" + std::to_string(n) + ".ts"), n >= int(6 - c.kept))
            << "cache " << c.vod_cache << " file " << n;
      *s.wall += 1000;
    }
    // The store's end deletes what the recycler still holds.
    for (int n = 0; n < 6; ++n) EXPECT_FALSE(fs::exists(dir + "/" + std::to_string(n) + ".ts"));
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
}

TEST_F(HlsStoreTest, FinalBackupHoldsTheOpenSegment) {
  RTMPConfig::mHlsDuration = 1;
  {
    Store s(dir, true);
    s.packet(100, true, 'a');
    s.packet(1100, true, 'b');
    s.packet(2100, true, 'c');
    s.packet(2600, false, 'c');  // 2.ts is still open when the stream ends
  }
  const std::string base = dir + "/" + day + "/13-20-05";
  EXPECT_EQ(slurp(base + ".info"), "0.ts|188|0\r\n1.ts|188|188\r\n2.ts|376|376\r\n");
  EXPECT_EQ(slurp(base + ".ts"),
            std::string(188, 'a') + std::string(188, 'b') + std::string(376, 'c'));
  EXPECT_NE(slurp(base + ".m3u8").find("#EXTINF:0.500,\ncam1/2024%2D05%2D01/13%2D20%2D05/2.ts\n"),
            std::string::npos);
  // The running VOD list was folded into the backup; the live playlist (written from the first
  // closed segment on) stays, the last segment listed in it too, and so do the segment files it
  // names: a player of the live playlist plays to its end.
  const std::string live = slurp(dir + "/live.m3u8");
  EXPECT_NE(live.find("#EXTINF:0.500,\ncam1/2.ts\n#EXT-X-ENDLIST\n"), std::string::npos) << live;
  EXPECT_EQ(names_in(dir), (std::set<std::string>{day, "live.m3u8", "0.ts", "1.ts", "2.ts"}));
  EXPECT_EQ(slurp(dir + "/2.ts"), std::string(376, 'c'));
}

TEST_F(HlsStoreTest, SegmentFileThatCannotBeCreatedIsNotListed) {
  RTMPConfig::mHlsDuration = 1;
  RTMPConfig::mHlsSegment = 1;
  Store s(dir, false);
  fs::create_directories(dir + "/1.ts");  // a directory where the file should go
  testing::internal::CaptureStderr();
  s.packet(100, true, 'a');
  s.packet(1100, true, 'b');
  s.packet(1500, true, 'b');  // retried at the next key unit, as 2.ts
  s.packet(2500, true, 'c');
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" cam1: cannot write segment 1.ts: Is a directory (not listed until writes "
                     "succeed again)"),
            std::string::npos)
      << err;
  EXPECT_EQ(s.segmentsLost(), 1u);
  // 1.ts is never listed, and the media from its start to 2.ts's are missing: 2.ts is a break,
  // the next number of the list. 0.ts stays past the one-entry window because the live list goes
  // on until it covers three target durations (3 s here).
  EXPECT_EQ(slurp(dir + "/live.m3u8"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.000,\ncam1/0.ts\n#EXT-X-DISCONTINUITY\n"
            "#EXTINF:1.000,\ncam1/2.ts\n");
  EXPECT_EQ(slurp(dir + "/2.ts"), std::string(188, 'b'));
}

TEST_F(HlsStoreTest, StoreWithoutDirectoryRefusesEverything) {
  RTMPConfig::mHlsDuration = 1;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(root.c_str()), 0);
  const bool had_root_files = fs::exists("/0.ts") || fs::exists("/live.m3u8");
  for (const char* bad : {"", "/", "//"}) {
    Store s(bad, true);
    EXPECT_EQ(s.getUrl(), "");
    EXPECT_EQ(s.onOpenTs(0), "");
    for (int n = 0; n < 6; ++n) s.packet(100 + n * 1000, true, 'z');
    s.onWriteTsBackup();
    EXPECT_TRUE(s.vod().empty());
  }
  EXPECT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(names_in(root).empty());
  if (!had_root_files) {
    EXPECT_FALSE(fs::exists("/0.ts"));
    EXPECT_FALSE(fs::exists("/live.m3u8"));
  }
}

// ---- backups on the file writer thread

// The file writer thread, held by a job of the test until released (a watchdog lets go after a
// long while, so a store that waits for the writer fails the checks rather than hangs).
class HeldWriter {
 public:
  explicit HeldWriter(bool hold_now = true) {
    static const bool st = st_init() == 0;
    EXPECT_TRUE(st);
    EXPECT_TRUE(FileJobs::shared().start());
    if (hold_now) hold();
  }
  ~HeldWriter() {
    release();
    FileJobs::shared().stop();
  }
  // Holds the writer with a job of the test's, behind what it has been handed so far.
  void hold() {
    released_ = false;
    held_ = false;
    FileJobs::shared().run([this] {
      held_ = true;
      std::unique_lock<std::mutex> lock(m_);
      cv_.wait_for(lock, std::chrono::seconds(60), [this] { return released_; });
      return 0;
    });
    while (!held_) st_usleep(1000);
  }
  void release() {
    {
      std::lock_guard<std::mutex> lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::atomic<bool> held_{false};
};

// Watches a day directory from its own thread while backups are written: whenever a backup's
// playlist can be read, every segment it names must be in the index, inside the box.
class BackupWatcher {
 public:
  explicit BackupWatcher(std::string day_dir) : day_dir_(std::move(day_dir)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        check();
        std::this_thread::yield();
      }
      check();
    });
  }
  ~BackupWatcher() { finish(); }
  // The faults seen, and how many playlists were checked.
  std::vector<std::string> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return faults_;
  }
  int checked() const { return checked_; }

 private:
  void check() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(day_dir_, ec)) {
      if (e.path().extension() != ".m3u8") continue;
      const std::string base = fs::path(e.path()).replace_extension("").string();
      const std::string playlist = slurp(e.path().string());
      const std::string index = slurp(base + ".info");
      const uint64_t box = fs::exists(base + ".ts") ? fs::file_size(base + ".ts", ec) : 0;
      ++checked_;
      if (playlist.find("#EXT-X-ENDLIST") == std::string::npos)
        faults_.push_back(base + ": playlist read half written");
      std::istringstream lines(playlist);
      for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string name = line.substr(line.rfind('/') + 1);
        const size_t at = index.find(name + "|");
        if (at == std::string::npos) {
          faults_.push_back(base + ": " + name + " listed, not in the index");
          continue;
        }
        uint64_t size = 0, offset = 0;
        std::sscanf(index.c_str() + at + name.size(), "|%lu|%lu", &size, &offset);
        if (offset + size > box) faults_.push_back(base + ": " + name + " beyond the box");
      }
    }
  }

  std::string day_dir_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::vector<std::string> faults_;
  int checked_ = 0;
};

// A backup goes to the writer whole: the segmenter is not held up by it, segments listed
// meanwhile stay for the next backup, the backed-up ones leave the running VOD playlist before
// any of their files goes, and a player never finds a backup playlist over a box or index that
// is not whole yet.
TEST_F(HlsStoreTest, BackupOnTheWriterThreadKeepsItsOrder) {
  RTMPConfig::mHlsVodCache = 3;
  RTMPConfig::mHlsSegment = 1;
  const std::string seg(2u << 20, 's');  // large enough for the copy to take a while
  Store s(dir, true);
  HeldWriter writer;
  std::vector<hlsSegment> first;
  for (int n = 0; n < 8; ++n) {
    spit(dir + "/" + std::to_string(n) + ".ts", seg);
    first.push_back(entry(n, 5000));
  }
  s.vod() = first;
  s.onWriteTsBackup();
  // Handed over: nothing is written yet, the list is as it was, and a segment listed meanwhile
  // joins it (as the segmenter goes on).
  EXPECT_FALSE(fs::exists(dir + "/" + day));
  EXPECT_EQ(s.vod().size(), 8u);
  spit(dir + "/8.ts", "eight");
  s.vod().push_back(entry(8, 5000));
  s.onWriteHlsVod("running", "");
  // Another backup due while the first is out waits for it.
  s.onWriteTsBackup();
  EXPECT_EQ(s.vod().size(), 9u);

  BackupWatcher watcher(dir + "/" + day);
  writer.release();
  FileJobs::shared().drain();
  // Taken in at the next segment: the second backup starts then, with what came meanwhile.
  EXPECT_EQ(s.vod().size(), 9u);
  s.onOpenTs(9);
  FileJobs::shared().drain();
  s.onOpenTs(10);
  FileJobs::shared().drain();
  const std::vector<std::string> faults = watcher.finish();
  EXPECT_TRUE(faults.empty()) << faults.front();
  EXPECT_GT(watcher.checked(), 0);

  const std::string d = dir + "/" + day + "/";
  std::string want_index;
  for (int n = 0; n < 8; ++n)
    want_index += std::to_string(n) + ".ts|" + std::to_string(seg.size()) + "|" +
                  std::to_string(uint64_t(n) * seg.size()) + "\r\n";
  EXPECT_EQ(slurp(d + "13-20-05.info"), want_index);
  EXPECT_EQ(slurp(d + "13-20-05_1.info"), "8.ts|5|0\r\n");
  EXPECT_TRUE(s.vod().empty());
  EXPECT_FALSE(fs::exists(dir + "/vod.m3u8"));
  // The recycler keeps the newest three copies on disk.
  for (int n = 0; n <= 8; ++n)
    EXPECT_EQ(fs::exists(dir + "/" + std::to_string(n) + ".ts"), n >= 6) << n;
}

// The stream ends while a backup is still with the writer: the final backup takes the rest of the
// list and whatever the earlier one could not, so every segment is in exactly one box, and every
// copied file goes.
TEST_F(HlsStoreTest, FinalBackupFollowsOneStillOut) {
  RTMPConfig::mHlsDuration = 1;
  {
    HeldWriter writer(false);
    auto s = std::make_unique<Store>(dir, true);
    for (int n = 0; n < 4; ++n) s->packet(100 + n * 1000, true, char('a' + n));
    FileJobs::shared().drain();  // the writer's answers list 0, 1, 2
    EXPECT_EQ(s->vod().size(), 3u);
    writer.hold();
    s->onWriteTsBackup();  // 0, 1, 2 go out
    s->packet(4100, true, 'e');
    s->packet(4600, false, 'e');  // 4.ts is still open when the stream ends
    EXPECT_EQ(s->vod().size(), 3u) << "3.ts waits for the writer's answer";
    HlsMakerImp::finish(std::move(s));
    writer.release();
    FileJobs::shared().drain();
  }
  std::vector<std::string> infos;
  for (const auto& e : fs::directory_iterator(dir + "/" + day))
    if (e.path().extension() == ".info") infos.push_back(e.path().string());
  std::sort(infos.begin(), infos.end());
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(slurp(infos[0]), "0.ts|188|0\r\n1.ts|188|188\r\n2.ts|188|376\r\n");
  EXPECT_EQ(slurp(infos[1]), "3.ts|188|0\r\n4.ts|376|188\r\n");
  // Every copied file went but those a live playlist names: the ended one names 1.ts to 4.ts, and
  // when the final backup was handed over the one before it, still on disk then, named 0.ts.
  const std::string live = slurp(dir + "/live.m3u8");
  EXPECT_NE(live.find("#EXT-X-MEDIA-SEQUENCE:1\n"), std::string::npos) << live;
  EXPECT_NE(live.find("cam1/4.ts\n#EXT-X-ENDLIST\n"), std::string::npos) << live;
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{day, "live.m3u8", "0.ts", "1.ts", "2.ts", "3.ts", "4.ts"}));
}

// ---- faults of the disk

// A segment whose file the writer could not write whole (here the file size limit cuts its bytes
// short, as a full disk does) is never listed and its file goes; the segment after it is listed
// as a break at the next media sequence number; the stream says so in one line, with the
// system's reason, and at its end how many segments it lost, which the loss ledger keeps for the
// server's stop. With the writer thread and without it, in both forms.
TEST_F(HlsStoreTest, ASegmentNotWrittenWholeIsNeverListed) {
  const rlimit old_limit = [] {
    rlimit r{};
    getrlimit(RLIMIT_FSIZE, &r);
    return r;
  }();
  signal(SIGXFSZ, SIG_IGN);
  for (const bool threaded : {false, true}) {
    for (const bool mp4 : {false, true}) {
      SCOPED_TRACE(std::string(threaded ? "writer thread, " : "at once, ") + (mp4 ? "fMP4" : "TS"));
      std::error_code ec;
      fs::remove_all(root, ec);
      RTMPConfig::resetDefaults();
      RTMPConfig::mHlsDuration = 1;
      RTMPConfig::mHlsMode = mp4 ? 1 : 0;
      loss_ledger::clear();
      std::unique_ptr<HeldWriter> writer;
      if (threaded) writer = std::make_unique<HeldWriter>(false);
      const char* ext = mp4 ? ".m4s" : ".ts";
      testing::internal::CaptureStderr();
      auto s = std::make_unique<Store>(dir, false);
      if (mp4) {
        EXPECT_EQ(s->setInitSegment("INIT"), 0);
      }
      std::set<std::string> ever_named;
      auto check = [&] {
        FileJobs::shared().drain();
        const std::string live = slurp(dir + "/live.m3u8");
        for (const std::string& name : named(live)) {
          ever_named.insert(name);
          const int n = std::stoi(name);
          EXPECT_EQ(slurp(dir + "/" + name), std::string(188 * (n == 2 ? 40 : 2), char('a' + n)))
              << name << " named by\n"
              << live;
        }
      };
      s->segment(0, mp4);
      s->segment(1, mp4);
      check();
      // Segment 2 is too large for what the disk takes.
      rlimit small = old_limit;
      small.rlim_cur = 2000;
      setrlimit(RLIMIT_FSIZE, &small);
      s->segment(2, mp4, 40);
      if (!mp4) s->segment(3, mp4);  // its cut, the limit still on
      FileJobs::shared().drain();
      setrlimit(RLIMIT_FSIZE, &old_limit);
      check();
      if (mp4) s->segment(3, mp4);
      for (int n = 4; n <= 5; ++n) {
        s->segment(n, mp4);
        check();
      }
      const std::string live = slurp(dir + "/live.m3u8");
      EXPECT_NE(live.find(std::string("#EXT-X-DISCONTINUITY\n#EXTINF:1.000,\ncam1/3") + ext),
                std::string::npos)
          << live;
      // 3 follows 1 in the list's numbers: a player finds no number without its segment.
      const std::vector<std::string> names = named(live);
      const size_t at =
          size_t(std::find(names.begin(), names.end(), std::string("3") + ext) - names.begin());
      const size_t seq = live.find("#EXT-X-MEDIA-SEQUENCE:");
      ASSERT_NE(seq, std::string::npos);
      EXPECT_EQ(std::stoll(live.substr(seq + 22)) + int64_t(at), 2) << live;
      EXPECT_EQ(ever_named.count(std::string("2") + ext), 0u);
      EXPECT_FALSE(fs::exists(dir + "/2" + ext)) << "the cut-short file stays behind";
      EXPECT_EQ(s->segmentsLost(), 1u);
      HlsMakerImp::finish(std::move(s));
      FileJobs::shared().drain();
      writer.reset();
      const std::string err = testing::internal::GetCapturedStderr();
      const std::regex failing(
          "hls\\(0x[0-9a-f]+\\) cam1: cannot write segment 2(\\.ts|\\.m4s): File too large "
          "\\(not listed until writes succeed again\\)\n");
      EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), failing),
                              std::sregex_iterator()),
                1)
          << err;
      EXPECT_TRUE(std::regex_search(
          err, std::regex("hls\\(0x[0-9a-f]+\\) cam1 lost: 1 segments not written\n")))
          << err;
      EXPECT_EQ(loss_ledger::summary(), "cam1 hls: 1 segments not written");
    }
  }
  signal(SIGXFSZ, SIG_DFL);
  loss_ledger::clear();
}

// A live playlist that cannot be written leaves the one before it on disk, which players go on
// reading: no file it names goes, however many segments come meanwhile; once a playlist is
// written again the deletions follow it.
TEST_F(HlsStoreTest, APlaylistThatCannotBeWrittenKeepsTheFilesTheOneOnDiskNames) {
  RTMPConfig::mHlsDuration = 1;
  RTMPConfig::mHlsLiveCache = 0;
  Store s(dir, false);
  auto step = [&](int n) {
    s.segment(n, false);
    *s.wall += 2000;
  };
  for (int n = 0; n < 10; ++n) step(n);
  const std::string stale = slurp(dir + "/live.m3u8");
  const std::vector<std::string> names = named(stale);
  ASSERT_FALSE(names.empty());
  fs::create_directories(dir + "/live.m3u8.tmp");  // in the way of every rewrite
  testing::internal::CaptureStderr();
  for (int n = 10; n < 30; ++n) {
    step(n);
    EXPECT_EQ(slurp(dir + "/live.m3u8"), stale);
    for (const std::string& name : names) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failing_lines(err), 1) << err;
  EXPECT_NE(err.find("cam1: cannot write playlist live.m3u8: Is a directory"), std::string::npos)
      << err;
  // Files no playlist on disk names went by their count meanwhile.
  EXPECT_FALSE(fs::exists(dir + "/0.ts"));
  fs::remove(dir + "/live.m3u8.tmp");
  for (int n = 30; n < 40; ++n) step(n);
  for (const std::string& name : names) EXPECT_FALSE(fs::exists(dir + "/" + name)) << name;
  for (const std::string& name : named(slurp(dir + "/live.m3u8")))
    EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
  EXPECT_EQ(s.segmentsLost(), 0u);
}

// The stream's directory removed under the store (an operator's rm -rf): the next segment makes
// it again, the lists forget what they named (it went with the directory; the VOD list's entries
// count as lost), the next segment listed is a break, the fMP4 init segment is written again, and
// the recording made at the end holds what came after, its init segment included. A TS segment
// being written as the directory went is lost with it.
TEST_F(HlsStoreTest, ADirectoryRemovedUnderTheStoreComesBack) {
  struct Row {
    bool mp4;
    bool vod;
    const char* first_after;  // the first segment listed after the removal
    uint64_t lost;
  };
  const Row rows[] = {
      {false, false, "3.ts", 1},  // 2.ts was being written
      {false, true, "3.ts", 3},   // and 0.ts, 1.ts left the recording
      {true, false, "2.m4s", 0},  // removed between two whole segments
      {true, true, "2.m4s", 2},
  };
  for (const bool threaded : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(threaded ? "writer thread, " : "at once, ") +
                   (row.mp4 ? "fMP4" : "TS") + (row.vod ? ", vod" : ", live"));
      std::error_code ec;
      fs::remove_all(root, ec);
      RTMPConfig::resetDefaults();
      RTMPConfig::mHlsDuration = 1;
      RTMPConfig::mHlsMode = row.mp4 ? 1 : 0;
      loss_ledger::clear();
      std::unique_ptr<HeldWriter> writer;
      if (threaded) writer = std::make_unique<HeldWriter>(false);
      testing::internal::CaptureStderr();
      auto s = std::make_unique<Store>(dir, row.vod);
      if (row.mp4) s->setInitSegment("INIT");
      s->segment(0, row.mp4);
      s->segment(1, row.mp4);
      if (!row.mp4) s->segment(2, row.mp4);  // 1.ts listed, 2.ts open
      FileJobs::shared().drain();
      EXPECT_EQ(named(slurp(dir + "/live.m3u8")).size(), 2u);
      fs::remove_all(dir);
      for (int n = row.mp4 ? 2 : 3; n <= 4; ++n) s->segment(n, row.mp4);
      FileJobs::shared().drain();
      const std::string live = slurp(dir + "/live.m3u8");
      const std::vector<std::string> names = named(live);
      ASSERT_FALSE(names.empty()) << live;
      EXPECT_EQ(names.front(), row.first_after) << live;
      EXPECT_NE(
          live.find("#EXT-X-DISCONTINUITY\n#EXTINF:1.000,\ncam1/" + std::string(row.first_after)),
          std::string::npos)
          << live;
      // The numbers go on from the ones listed before.
      EXPECT_NE(live.find("#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos) << live;
      for (const std::string& name : names) EXPECT_TRUE(fs::exists(dir + "/" + name)) << name;
      if (row.mp4) {
        EXPECT_EQ(slurp(dir + "/init.mp4"), "INIT");
      }
      if (row.vod) {
        EXPECT_EQ(named(slurp(dir + "/vod.m3u8")), names);
      }
      HlsMakerImp::finish(std::move(s));
      FileJobs::shared().drain();
      writer.reset();
      const std::string err = testing::internal::GetCapturedStderr();
      if (row.vod) {
        // The recording holds what came after, behind its init segment.
        std::string index;
        for (const auto& e : fs::directory_iterator(dir + "/" + day))
          if (e.path().extension() == ".info") index = slurp(e.path().string());
        std::string want = row.mp4 ? "init.mp4|4|0\r\n" : "";
        uint64_t at = row.mp4 ? 4 : 0;
        for (int n = row.mp4 ? 2 : 3; n <= 4; ++n) {
          want += std::to_string(n) + (row.mp4 ? ".m4s" : ".ts") + "|376|" + std::to_string(at) +
                  "\r\n";
          at += 376;
        }
        EXPECT_EQ(index, want);
      }
      if (row.lost > 0) {
        EXPECT_NE(err.find("cam1 lost: " + std::to_string(row.lost) + " segments not written\n"),
                  std::string::npos)
            << err;
      } else {
        EXPECT_EQ(err.find("lost:"), std::string::npos) << err;
      }
    }
  }
  loss_ledger::clear();
}

// A removal cut short (an operator's `rm -rf` that took some files and left the directory): the
// next playlists name none of the files that went. The live one goes on from the entry after the
// newest that went, each entry at its own number; the running VOD one leaves the file out and
// marks the break; an init segment that went is written again before the next segment; the
// recording made at the end holds what is there and counts what went.
TEST_F(HlsStoreTest, AFileRemovedUnderAStandingDirectoryIsNotNamedAgain) {
  for (const bool threaded : {false, true}) {
    for (const bool mp4 : {false, true}) {
      for (const bool vod : {false, true}) {
        SCOPED_TRACE(std::string(threaded ? "writer thread, " : "at once, ") +
                     (mp4 ? "fMP4" : "TS") + (vod ? ", vod" : ", live"));
        std::error_code ec;
        fs::remove_all(root, ec);
        RTMPConfig::resetDefaults();
        RTMPConfig::mHlsDuration = 1;
        RTMPConfig::mHlsMode = mp4 ? 1 : 0;
        loss_ledger::clear();
        std::unique_ptr<HeldWriter> writer;
        if (threaded) writer = std::make_unique<HeldWriter>(false);
        testing::internal::CaptureStderr();
        auto s = std::make_unique<Store>(dir, vod);
        if (mp4) s->setInitSegment("INIT");
        const std::string ext = mp4 ? ".m4s" : ".ts";
        for (int n = 0; n <= (mp4 ? 3 : 4); ++n) s->segment(n, mp4);  // 0 to 3 listed
        FileJobs::shared().drain();
        EXPECT_EQ(named(slurp(dir + "/live.m3u8")).front(), "1" + ext);  // named, then removed
        fs::remove(dir + "/1" + ext);
        if (mp4) fs::remove(dir + "/init.mp4");
        s->segment(mp4 ? 4 : 5, mp4);  // 4 listed
        FileJobs::shared().drain();
        const std::string live = slurp(dir + "/live.m3u8");
        EXPECT_EQ(named(live), (std::vector<std::string>{"2" + ext, "3" + ext, "4" + ext})) << live;
        EXPECT_NE(live.find("#EXT-X-MEDIA-SEQUENCE:2\n"), std::string::npos) << live;
        if (mp4) {
          EXPECT_EQ(slurp(dir + "/init.mp4"), "INIT");
        }
        if (vod) {
          const std::string list = slurp(dir + "/vod.m3u8");
          EXPECT_EQ(named(list),
                    (std::vector<std::string>{"0" + ext, "2" + ext, "3" + ext, "4" + ext}))
              << list;
          EXPECT_NE(list.find("#EXT-X-DISCONTINUITY\n#EXTINF:1.000,\ncam1/2" + ext),
                    std::string::npos)
              << list;
        }
        HlsMakerImp::finish(std::move(s));
        FileJobs::shared().drain();
        writer.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        if (vod) {
          std::string index;
          for (const auto& e : fs::directory_iterator(dir + "/" + day))
            if (e.path().extension() == ".info") index = slurp(e.path().string());
          EXPECT_EQ(index.find("1" + ext), std::string::npos) << index;
          EXPECT_NE(index.find("4" + ext), std::string::npos) << index;
          EXPECT_NE(err.find("cam1 lost: 1 segments not written\n"), std::string::npos) << err;
        }
      }
    }
  }
  loss_ledger::clear();
}

// A playlist handed over before the directory went, and written only after the next segment made
// it again, would name files that went with it: it is not written.
TEST_F(HlsStoreTest, AListComposedBeforeTheDirectoryWentIsNotWrittenAfterIt) {
  RTMPConfig::mHlsDuration = 1;
  HeldWriter writer(false);
  Store s(dir, false);
  s.segment(0, false);
  s.segment(1, false);
  FileJobs::shared().drain();
  writer.hold();
  fs::remove_all(dir);
  s.onOpenTs(7);  // the directory is looked at, made again
  s.onWriteHlsLive("#EXTM3U\nstale\n");
  writer.release();
  FileJobs::shared().drain();
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir + "/live.m3u8"));
  s.onWriteHlsLive("#EXTM3U\nfresh\n");
  FileJobs::shared().drain();
  EXPECT_EQ(slurp(dir + "/live.m3u8"), "#EXTM3U\nfresh\n");
}

}  // namespace
