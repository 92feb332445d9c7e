// What the file writer does for a DASH stream directory on its own thread, driven directly: a
// manifest names only the segments the writer stored whole in the directory's present life and
// is not written while an initialisation segment is missing; the repair makes a removed directory
// and its initialisation segments again; a backup names exactly what its box holds and leaves no
// file behind when it fails; the stream's losses are said once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <climits>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "dash/dash_backup.h"
#include "dash/dash_disk.h"
#include "dash/dash_losses.h"
#include "storage/backup_name.h"
#include "storage/recording_index.h"
#include "stream_model/loss_ledger.h"
#include "config/rtmp_config.h"
#include "unit/containers/fmp4_test_support.h"
#include "unit/mpd/dash_test_support.h"
#include "unit/net/net_test_util.h"

namespace fs = std::filesystem;
using dashtest::listed_starts;

namespace {

// A segment's fate; with `path`, a stored one's file is there (written) and named by the fate.
std::shared_ptr<SegmentFate> fate(int err, uint64_t generation = 1, const std::string& path = "") {
  auto f = std::make_shared<SegmentFate>();
  f->err = err;
  f->generation = generation;
  f->path = path;
  if (!path.empty() && err == 0) fmp4test::write_file(path, "segment");
  return f;
}

// The set's initialisation segment on disk, as written in the directory's life `life`.
void init_on_disk(DashDisk& disk, fmp4test::TempDir& tmp, uint64_t life) {
  disk.init_generation[0] = life;
  disk.init_path[0] = tmp.file("init.m4v");
  fmp4test::write_file(disk.init_path[0], "init");
}

// A handle whose video set has segments at 0, 1000, ... 7000 (and the one at 8000 open).
struct EightSegments {
  explicit EightSegments(int kind) : h(kind, true, false, "cam/") {
    for (int64_t t = 0; t <= 8000; t += 1000) EXPECT_EQ(h.v(t, true), 0);
  }
  dashtest::Handle h;
};

// Each entry's fate decides whether the manifest names it: stored whole in the directory's
// present life, or not at all. A live manifest names the newest five of those; the on-demand one
// every one. What the manifest names is what the writer tells back, and what a backup must not
// delete copies of.
TEST(DashDiskManifest, NamesOnlyWhatTheWriterStoredInThePresentLife) {
  struct Case {
    const char* name;
    int kind;
    // Per entry 0..7: 'o' stored, 'f' failed, 'g' stored in an earlier life of the directory,
    // 'x' stored and taken away since with the directory left standing.
    const char* fates;
    std::vector<int64_t> named;
  };
  const Case cases[] = {
      {"live, all stored", kDashKindDynamic, "oooooooo", {3000, 4000, 5000, 6000, 7000}},
      // The live timeline holds its newest five entries: one lost among them shortens the list
      // until the next segment.
      {"live, the newest failed", kDashKindDynamic, "ooooooof", {3000, 4000, 5000, 6000}},
      {"live, one in the middle failed", kDashKindDynamic, "oooooofo", {3000, 4000, 5000, 7000}},
      {"live, the directory went after the fifth",
       kDashKindDynamic,
       "gggggooo",
       {5000, 6000, 7000}},
      {"on demand, two failed", kDashKindStatic, "ofooooof", {0, 2000, 3000, 4000, 5000, 6000}},
      {"live, a file taken away", kDashKindDynamic, "oooooxoo", {3000, 4000, 6000, 7000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EightSegments s(c.kind);
    fmp4test::TempDir tmp;
    DashDisk disk;
    disk.generation = 2;
    init_on_disk(disk, tmp, 2);
    DashManifestWork w;
    w.path = tmp.file("m.mpd");
    w.which = c.kind == kDashKindDynamic ? kDashLiveManifest : kDashVodManifest;
    w.snapshot = dash_mpd_snapshot(s.h.mpd);
    w.now = 1700000100;
    for (int i = 0; i < 8; ++i) {
      const char f = c.fates[i];
      const std::string path = tmp.file(std::to_string(i * 1000) + ".m4v");
      w.fates[0].emplace_back(i * 1000, fate(f == 'f' ? EIO : 0, f == 'g' ? 1 : 2, path));
      if (f == 'x') fs::remove(path);
    }
    ASSERT_EQ(write_dash_manifest(disk, w), 0);
    EXPECT_TRUE(w.written);
    const std::string text = fmp4test::read_file(w.path);
    EXPECT_EQ(listed_starts(text, ".m4v"), c.named) << text;
    EXPECT_EQ(w.named[0], c.named);
    EXPECT_EQ(disk.named_from[w.which][0], c.named.front());
    EXPECT_TRUE(disk.named(0, c.named.front()));
    EXPECT_FALSE(disk.named(0, c.named.front() - 1));
    std::string errors;
    EXPECT_TRUE(dashtest::xml_well_formed(text, &errors)) << errors;
    // The handle goes on untouched: the snapshot was the writer's alone.
    EXPECT_EQ(s.h.mpd->sets[0].timeline.size(), c.kind == kDashKindDynamic ? 5u : 8u);
  }
}

// Nothing to name yet, or an initialisation segment not on disk in the present life: the
// manifest on disk stays as it is (a manifest of empty timelines, or naming a missing
// initialisation segment, plays nothing) and what it names stays protected.
TEST(DashDiskManifest, NotWrittenWithNothingToNameOrAnInitMissing) {
  struct Case {
    const char* name;
    char fate;           // of every entry
    uint64_t init_life;  // of the set's initialisation segment
    bool init_missing;
    bool init_taken = false;  // its file removed since, the directory left standing
  };
  const Case cases[] = {
      {"every segment failed", 'f', 2, false},
      {"every segment went with the directory", 'g', 2, false},
      {"the initialisation segment not written", 'o', 0, true},
      {"the initialisation segment of an earlier life", 'o', 1, true},
      {"the initialisation segment taken away", 'o', 2, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EightSegments s(kDashKindDynamic);
    fmp4test::TempDir tmp;
    DashDisk disk;
    disk.generation = 2;
    init_on_disk(disk, tmp, c.init_life);
    if (c.init_taken) fs::remove(disk.init_path[0]);
    disk.named_from[kDashLiveManifest][0] = 500;
    DashManifestWork w;
    w.path = tmp.file("live.mpd");
    ASSERT_TRUE(fmp4test::write_file(w.path, "the manifest before"));
    w.snapshot = dash_mpd_snapshot(s.h.mpd);
    for (int i = 0; i < 8; ++i)
      w.fates[0].emplace_back(i * 1000, fate(c.fate == 'f' ? ENOSPC : 0, c.fate == 'g' ? 1 : 2,
                                             tmp.file(std::to_string(i * 1000) + ".m4v")));
    EXPECT_EQ(write_dash_manifest(disk, w), 0);
    EXPECT_FALSE(w.written);
    EXPECT_EQ(w.init_missing, c.init_missing);
    // One taken away is written again by the next repair.
    if (c.init_taken) {
      EXPECT_EQ(disk.init_generation[0], 0u);
    }
    EXPECT_EQ(fmp4test::read_file(w.path), "the manifest before");
    EXPECT_EQ(disk.named_from[kDashLiveManifest][0], 500);
  }
  // A manifest that cannot be put in place: its errno, and the old one keeps its protection.
  EightSegments s(kDashKindDynamic);
  fmp4test::TempDir tmp;
  DashDisk disk;
  init_on_disk(disk, tmp, 1);
  disk.named_from[kDashLiveManifest][0] = 500;
  DashManifestWork w;
  w.path = tmp.file("live.mpd");
  ASSERT_TRUE(fs::create_directories(w.path + ".tmp"));
  w.snapshot = dash_mpd_snapshot(s.h.mpd);
  for (int i = 0; i < 8; ++i)
    w.fates[0].emplace_back(i * 1000, fate(0, 1, tmp.file(std::to_string(i * 1000) + ".m4v")));
  EXPECT_EQ(write_dash_manifest(disk, w), EISDIR);
  EXPECT_FALSE(w.written);
  EXPECT_EQ(disk.named_from[kDashLiveManifest][0], 500);
  // Removing it ends the protection; a manifest that cannot be removed keeps it.
  EXPECT_NE(remove_dash_manifest(disk, kDashLiveManifest, w.path + ".tmp"), 0);
  EXPECT_TRUE(disk.named(0, 500));
  EXPECT_EQ(remove_dash_manifest(disk, kDashLiveManifest, w.path), 0);
  EXPECT_FALSE(disk.named(0, 500));
}

// The repair before a segment: a directory removed under the server is made again, which starts
// a new life (what was stored before went with it), as does one found without an initialisation
// segment that was stored in it (someone else made it again); every initialisation segment not
// on disk in the present life is written again. What cannot be made is named.
TEST(DashDiskRepair, MakesTheDirectoryAndItsInitSegmentsAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> fault;
    int err;
    bool gone;
    const char* what;
  };
  const Case cases[] = {
      {"nothing wrong", [](const std::string&) {}, 0, false, ""},
      {"the directory removed", [](const std::string& d) { fs::remove_all(d); }, 0, true, ""},
      // Someone else made the directory again: what it held is gone all the same.
      {"the directory removed and made again",
       [](const std::string& d) {
         fs::remove_all(d);
         fs::create_directories(d);
       },
       0, true, ""},
      {"a file where the directory was",
       [](const std::string& d) {
         fs::remove_all(d);
         fmp4test::write_file(d, "x");
       },
       EEXIST, false, "the stream directory"},
      {"a directory where an initialisation segment goes",
       [](const std::string& d) {
         fs::remove(d + "/init.m4a");
         fs::create_directories(d + "/init.m4a");
       },
       EISDIR, true, "init.m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fmp4test::TempDir tmp;
    const std::string dir = tmp.file("h/cam");
    DashDisk disk;
    DashRepair first;
    first.dir = dir;
    first.inits = {{0, dir + "/init.m4v", "video init"}, {1, dir + "/init.m4a", "audio init"}};
    ASSERT_EQ(repair_dash_dir(disk, first), 0);
    EXPECT_TRUE(first.gone);  // it was never made
    const uint64_t life = disk.generation;
    c.fault(dir);
    DashRepair again;
    again.dir = dir;
    again.inits = first.inits;
    EXPECT_EQ(repair_dash_dir(disk, again), c.err);
    EXPECT_EQ(again.gone, c.gone);
    EXPECT_EQ(again.what, c.what);
    EXPECT_EQ(disk.generation, life + (c.gone ? 1 : 0));
    if (c.err == 0) {
      EXPECT_EQ(fmp4test::read_file(dir + "/init.m4v"), "video init");
      EXPECT_EQ(fmp4test::read_file(dir + "/init.m4a"), "audio init");
      EXPECT_EQ(disk.init_generation[0], disk.generation);
      EXPECT_EQ(disk.init_generation[1], disk.generation);
    } else if (std::string(c.what) == "init.m4a") {
      EXPECT_EQ(disk.init_generation[0], disk.generation);
      EXPECT_EQ(disk.init_generation[1], 0u);
    }
  }
}

// ---- backups

class DashBackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RTMPConfig::resetDefaults();
    dir_ = tmp_.file("h/rec");
    fs::create_directories(dir_);
    disk_->init_generation[0] = disk_->init_generation[1] = 1;
  }
  void TearDown() override { RTMPConfig::resetDefaults(); }

  // A segment of the track stored with `fate_err` in life `life`; its file holds its own name.
  DashFile segment(int track, int64_t start, int fate_err = 0, uint64_t life = 1,
                   bool on_disk = true) {
    DashFile f{start, "/" + std::to_string(start) + (track == kDashBackupVideo ? ".m4v" : ".m4a")};
    f.duration = 1000;
    f.fate = fate(fate_err, life);
    if (on_disk) fmp4test::write_file(dir_ + f.name, f.name);
    return f;
  }
  std::shared_ptr<DashBackupWork> work() {
    auto w = std::make_shared<DashBackupWork>();
    w->dir = dir_;
    w->now = 1700000000;
    w->snapshot = dash_mpd_snapshot(handle_.mpd);
    w->disk = disk_;
    w->set[kDashBackupVideo] = handle_.video;
    w->set[kDashBackupAudio] = handle_.audio;
    w->init[kDashBackupVideo] = "video init";
    w->init[kDashBackupAudio] = "audio init";
    return w;
  }
  // Every file below the day directories, by name.
  std::set<std::string> recorded() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& day : fs::directory_iterator(dir_, ec))
      if (day.is_directory())
        for (const auto& e : fs::directory_iterator(day.path()))
          out.insert(day.path().filename().string() + "/" + e.path().filename().string());
    return out;
  }
  // What the backup's box holds by its index, and what its manifest names, per suffix.
  void expect_whole(const std::string& base, const std::vector<std::string>& names) {
    const std::string index = fmp4test::read_file(base + kRecordingIndexSuffix);
    const std::string box = fmp4test::read_file(base + ".dash");
    const std::string mpd = fmp4test::read_file(base + ".mpd");
    std::vector<std::string> indexed;
    std::vector<int64_t> named_video = listed_starts(mpd, ".m4v"),
                         named_audio = listed_starts(mpd, ".m4a");
    std::vector<std::string> named;
    for (int64_t s : named_audio) named.push_back(std::to_string(s) + ".m4a");
    for (int64_t s : named_video) named.push_back(std::to_string(s) + ".m4v");
    for (const std::string& n : names) {
      uint64_t size = 0, offset = 0;
      ASSERT_EQ(find_index_entry(index, n, size, offset), 0) << n << "\n" << index;
      EXPECT_EQ(box.substr(offset, size), "/" + n);
      indexed.push_back(n);
    }
    EXPECT_EQ(named, indexed) << mpd;
    EXPECT_EQ(size_t(std::count(index.begin(), index.end(), '\n')), names.size()) << index;
    EXPECT_EQ(fmp4test::read_file(base + ".m4v"), "video init");
    EXPECT_EQ(fmp4test::read_file(base + ".m4a"), "audio init");
  }

  fmp4test::TempDir tmp_;
  std::string dir_;
  dashtest::Handle handle_{kDashKindStatic, true, true, "rec/", "rec/"};
  std::shared_ptr<DashDisk> disk_ = std::make_shared<DashDisk>();
};

// What a backup takes: a segment the writer stored; not one it failed to store (that loss was
// counted already), nor one whose file went with an earlier life of the directory or is gone
// from it (lost to the recordings: counted). Its manifest names exactly what its box holds.
TEST_F(DashBackupTest, TakesWhatIsStoredAndNamesExactlyWhatItHolds) {
  auto w = work();
  w->files[kDashBackupAudio] = {segment(kDashBackupAudio, 0),
                                segment(kDashBackupAudio, 1000, EIO, 1, false),
                                segment(kDashBackupAudio, 2000)};
  w->files[kDashBackupVideo] = {segment(kDashBackupVideo, 0, 0, 0),  // an earlier life
                                segment(kDashBackupVideo, 1000),
                                segment(kDashBackupVideo, 2000, 0, 1, false)};  // removed since
  write_dash_backup(*w);
  EXPECT_EQ(w->err, 0) << w->what;
  EXPECT_EQ(w->missing, 2u);
  EXPECT_EQ(w->boxed, 3u);
  EXPECT_TRUE(w->failure.empty());
  for (const auto& files : w->files) EXPECT_TRUE(files.empty());
  const std::set<std::string> files = recorded();
  ASSERT_EQ(files.size(), 5u);
  const std::string base = dir_ + "/" + fs::path(*files.begin()).replace_extension("").string();
  expect_whole(base, {"0.m4a", "2000.m4a", "1000.m4v"});
  // The copies stay in the directory while the cache keeps them.
  EXPECT_EQ(w->recycled[kDashBackupAudio].size(), 2u);
  EXPECT_TRUE(fs::exists(dir_ + "/1000.m4v"));
}

// A backup that cannot be made leaves no file of its own behind and gives every segment it meant
// to take back, with the step that failed; the next one takes them all.
TEST_F(DashBackupTest, AFailedBackupLeavesNothingAndGivesEverythingBack) {
  const std::string day = first_backup_name(dir_, 1700000000).day;
  struct Case {
    const char* name;
    std::function<void()> fault, lift;
    int err;
    std::string what;
  };
  const Case cases[] = {
      {"a file where the day directory goes", [&] { fmp4test::write_file(dir_ + "/" + day, "x"); },
       [&] { fs::remove(dir_ + "/" + day); }, ENOTDIR, day},
      {"the manifest cannot be put in place",
       [&] {
         fs::create_directories(dir_ + "/" + day);
         fs::create_directories(dir_ + "/" + day + "/" +
                                first_backup_name(dir_, 1700000000).time_name + ".mpd.tmp");
       },
       [&] { fs::remove_all(dir_ + "/" + day); }, EISDIR,
       day + "/" + first_backup_name(dir_, 1700000000).time_name + ".mpd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = work();
    w->files[kDashBackupAudio] = {segment(kDashBackupAudio, 0), segment(kDashBackupAudio, 1000)};
    w->files[kDashBackupVideo] = {segment(kDashBackupVideo, 0)};
    c.fault();
    const std::set<std::string> before = recorded();
    write_dash_backup(*w);
    EXPECT_EQ(w->err, c.err);
    EXPECT_EQ(w->what, c.what);
    EXPECT_EQ(w->boxed, 0u);
    EXPECT_EQ(recorded(), before);
    EXPECT_EQ(w->files[kDashBackupAudio].size(), 2u);
    EXPECT_EQ(w->files[kDashBackupVideo].size(), 1u);
    EXPECT_EQ(w->files[kDashBackupAudio].front().start, 0);
    c.lift();
    auto next = work();
    for (int k = 0; k < kDashBackupTracks; ++k) next->files[k] = w->files[k];
    write_dash_backup(*next);
    EXPECT_EQ(next->err, 0);
    EXPECT_EQ(next->boxed, 3u);
    fs::remove_all(dir_ + "/" + day);
  }
}

// The stream's end: after the backup its manifests go (they name segments now in the box), then
// every recorded copy; a manifest that cannot be removed keeps the copies it names.
TEST_F(DashBackupTest, TheFinalBackupRemovesTheManifestsBeforeTheCopies) {
  for (bool removable : {true, false}) {
    SCOPED_TRACE(removable ? "manifests removed" : "live.mpd cannot be removed");
    auto w = work();
    w->final = true;
    w->files[kDashBackupVideo] = {segment(kDashBackupVideo, 5000)};
    w->recycled[kDashBackupVideo] = {segment(kDashBackupVideo, 3000),
                                     segment(kDashBackupVideo, 4000)};
    const std::string live = dir_ + "/live.mpd", vod = dir_ + "/vod.mpd";
    fmp4test::write_file(vod, "vod");
    if (removable)
      fmp4test::write_file(live, "live");
    else
      fs::create_directories(live + "/x");
    disk_->named_from[kDashLiveManifest][handle_.video] = 4000;
    disk_->named_from[kDashVodManifest][handle_.video] = 3000;
    w->manifests[kDashLiveManifest] = live;
    w->manifests[kDashVodManifest] = vod;
    write_final_dash_backup(*w);
    EXPECT_EQ(w->boxed, 1u);
    EXPECT_FALSE(fs::exists(vod));
    EXPECT_EQ(fs::exists(live), !removable);
    EXPECT_FALSE(fs::exists(dir_ + "/3000.m4v"));
    EXPECT_EQ(fs::exists(dir_ + "/4000.m4v"), !removable);
    EXPECT_EQ(fs::exists(dir_ + "/5000.m4v"), !removable);
    fs::remove_all(live);
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.is_directory()) fs::remove_all(e.path());
  }
}

// ---- the losses of a stream

// A run of failures is said once, with its first reason, and ends only when a manifest is written
// after as many segments of each set it names as a live manifest lists were written whole again
// with no failure in between; the totals come once at the end, and go to the ledger.
TEST(DashLossesTest, OneLinePerRunOfFailuresAndTheTotalsOnce) {
  enum Event {
    kLost,
    kFailed,
    kStored,       // a segment of each set
    kClean,        // as many segments of each set as end a run
    kAudioStored,  // a small segment of one set, where the large ones of the other do not fit
    kAudioClean,   // as many of those as end a run
    kWritten,      // a manifest naming both sets
    kIncomplete,
    kBackupFailed,
    kBackupWritten
  };
  struct Case {
    const char* name;
    std::vector<Event> events;
    size_t lines;
    const char* total;  // "" when nothing was lost
  };
  const Case cases[] = {
      {"nothing lost", {kStored, kWritten, kStored, kWritten}, 0, ""},
      {"a run", {kLost, kLost, kLost, kClean, kWritten}, 1, "3 segments not written"},
      {"two runs", {kLost, kClean, kWritten, kLost, kClean, kWritten}, 2, "2 segments not written"},
      {"a few good segments between failures",
       {kLost, kStored, kStored, kWritten, kLost, kStored, kWritten},
       1,
       "2 segments not written"},
      {"a manifest that keeps failing", {kFailed, kClean, kFailed, kClean, kFailed}, 1, ""},
      {"segments failing behind written manifests",
       {kLost, kWritten, kLost, kWritten, kLost},
       1,
       "3 segments not written"},
      {"one set stored, the other failing",
       {kLost, kAudioClean, kWritten, kLost, kAudioClean, kWritten},
       1,
       "2 segments not written"},
      {"a recording incomplete", {kIncomplete}, 0, "0 segments not written, 1 backups incomplete"},
      {"backups that keep failing between good segments",
       {kBackupFailed, kClean, kWritten, kBackupFailed, kClean, kWritten},
       1,
       ""},
      {"backups made again",
       {kBackupFailed, kClean, kWritten, kBackupWritten, kWritten, kBackupFailed},
       2,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    loss_ledger::clear();
    testing::internal::CaptureStderr();
    {
      DashLosses losses("http-dash", &c, "h/cam");
      for (Event e : c.events) {
        switch (e) {
          case kLost:
            losses.segment_lost("1000.m4v", ENOSPC);
            break;
          case kFailed:
            losses.write_failed("live.mpd", EROFS);
            break;
          case kStored:
            losses.segment_stored(0);
            losses.segment_stored(1);
            break;
          case kClean:
            for (int i = 0; i < DashLosses::kCleanSegments; ++i) {
              losses.segment_stored(0);
              losses.segment_stored(1);
            }
            break;
          case kAudioStored:
            losses.segment_stored(1);
            break;
          case kAudioClean:
            for (int i = 0; i < DashLosses::kCleanSegments; ++i) losses.segment_stored(1);
            break;
          case kWritten:
            losses.manifest_written(0x3);
            break;
          case kIncomplete:
            losses.backup_incomplete();
            break;
          case kBackupFailed:
            losses.backup_failed("2024-05-01", EEXIST);
            break;
          case kBackupWritten:
            losses.backup_written();
            break;
        }
      }
      losses.end();
      losses.end();
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nettest::occurrences(log, "(not listed until writes succeed again)"), c.lines) << log;
    if (c.lines > 0) {
      EXPECT_NE(log.find(") h/cam: cannot write "), std::string::npos) << log;
    }
    if (*c.total) {
      EXPECT_EQ(nettest::occurrences(log, std::string(" h/cam lost: ") + c.total + "\n"), 1u)
          << log;
      EXPECT_EQ(loss_ledger::summary(), std::string("h/cam dash: ") + c.total);
    } else {
      EXPECT_EQ(log.find(" lost: "), std::string::npos) << log;
      EXPECT_EQ(loss_ledger::count(), 0u);
    }
  }
  loss_ledger::clear();
}

}  // namespace
