// The DASH packager driven as the stream hub and the packaging worker drive it: sequence headers
// through put_aachdr/put_spspps, a real clip's frames (encoded by ffmpeg at run time) queued with
// put_data and drained by dash_process, then the files it leaves in the stream directory are
// checked with ffprobe and xmllint: live window, manifests, VOD backups, and the refusals.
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
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dash/dash_packager.h"
#include "hub/hub_outputs.h"
#include "output_kinds/output_kinds.h"
#include "storage/backup_name.h"
#include "storage/recording_index.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "hub_ports/shared_buffer_pool.h"
#include "storage/file_jobs.h"
#include "stream_model/loss_ledger.h"
#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"
#include "unit/containers/fmp4_test_support.h"
#include "unit/mpd/dash_test_support.h"
#include "unit/net/net_test_util.h"

namespace fs = std::filesystem;
using dashtest::listed_starts;
using fmp4test::Clip;
using fmp4test::Frame;

namespace {

const char kUrl[] = "rtmp://h/live/cam";

void ensure_st() {
  static bool done = [] { return st_init() == 0; }();
  ASSERT_TRUE(done);
}

// ---- FLV tag bodies of a clip, as a publisher sends them

std::string avc_header(const Clip& c) { return std::string("\x17\x00\x00\x00\x00", 5) + c.avcc; }
std::string aac_header(const Clip& c) { return std::string(1, char(c.sound)) + '\0' + c.asc; }

std::string video_body(const Frame& f, const std::string& payload) {
  const int32_t cts = int32_t(f.pts - f.dts);
  std::string b;
  b += char(f.key ? 0x17 : 0x27);
  b += char(1);
  b += char((cts >> 16) & 0xFF);
  b += char((cts >> 8) & 0xFF);
  b += char(cts & 0xFF);
  return b + payload;
}

std::string audio_body(const Clip& c, const Frame& f) {
  return std::string(1, char(c.sound)) + '\x01' + f.data;
}

// The same access unit with Annex-B start codes in place of the length fields.
std::string to_annexb(const std::string& sample, int length_size) {
  std::string out;
  size_t at = 0;
  while (at + length_size <= sample.size()) {
    size_t len = 0;
    for (int i = 0; i < length_size; ++i) len = (len << 8) | uint8_t(sample[at + i]);
    at += length_size;
    out += std::string("\x00\x00\x00\x01", 4) + sample.substr(at, len);
    at += len;
  }
  return out;
}

// ---- what the packager left on disk

std::vector<int64_t> segment_files(const std::string& dir, const std::string& suffix) {
  std::vector<int64_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string n = e.path().filename().string();
    if (e.is_regular_file() && n.size() > suffix.size() &&
        n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0 &&
        n.find_first_not_of("0123456789") == n.size() - suffix.size())
      out.push_back(std::stoll(n));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool xml_ok(const std::string& path, std::string* errors) {
  int status = -1;
  *errors = fmp4test::run("xmllint --noout '" + path + "' 2>&1", &status);
  return status == 0;
}

// Frames ffprobe decodes from an initialisation segment followed by one media segment, and
// whether the first packet is a key frame.
struct Probe {
  std::string codec;
  int frames = 0;
  bool starts_with_key = false;
};

Probe probe(const std::string& init, const std::string& segment) {
  Probe p;
  const std::string out = fmp4test::probe_frames({init, segment});
  const size_t comma = out.find(',');
  if (comma == std::string::npos) return p;
  p.codec = out.substr(0, comma);
  p.frames = std::atoi(out.c_str() + comma + 1);
  const std::string flags =
      fmp4test::run("cat '" + init + "' '" + segment +
                    "' | ffprobe -v error -show_entries packet=flags -of csv=p=0 - 2>&1");
  p.starts_with_key = flags.compare(0, 1, "K") == 0;
  return p;
}

// What the packager should mux of a clip: every audio frame, and video from the first key frame.
struct Expected {
  int video = 0;
  int audio = 0;
};

Expected expected_frames(const Clip& c) {
  Expected e;
  bool keyed = false;
  for (const Frame& f : c.frames) {
    if (f.video) {
      keyed = keyed || f.key;
      if (keyed) ++e.video;
    } else {
      ++e.audio;
    }
  }
  return e;
}

// A filler unit (type 12) of `n` bytes in front of a sample with 4-byte lengths. One of 256 to 511
// bytes makes the sample begin 00 00 01 xx, as an Annex-B start code would.
std::string with_filler(const std::string& sample, size_t n) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out += '\x0C';
  out.append(n - 1, '\xFF');
  return out + sample;
}

// ---------------------------------------------------------------------------------------------

class HttpDashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_st();
    RTMPConfig::resetDefaults();
    ASSERT_FALSE(tmp_.path().empty());
    RTMPConfig::mHlsRootPath = tmp_.path() + "/";
    RTMPConfig::mHasHls = false;  // the recordings of a VOD publish are DASH's
    dir_ = tmp_.path() + "/h/cam";
  }
  void TearDown() override {
    dash_.reset();
    // Every frame the packager kept has come home: the pool goes at once.
    EXPECT_EQ(0u, pool_->lent());
    pool_->retire();
    RTMPConfig::resetDefaults();
  }

  const Clip& clip(double seconds = 6.0) {
    const Clip& c = fmp4test::test_clip(seconds, 25);
    EXPECT_FALSE(c.avcc.empty()) << "ffmpeg could not make the clip";
    return c;
  }

  HTTPDash& make(bool vod, const std::string& url = kUrl) {
    dash_ = std::make_unique<HTTPDash>(url, vod);
    // The wall clock runs a hundred times as fast as the media the tests feed, so a file the
    // live manifest no longer names may go at once and the live cache decides.
    dash_->setClock([this] { return wall_ms_; });
    return *dash_;
  }

  // One frame as the hub queues it: the hub's reference is added when the packager keeps it, and
  // the publisher lets go of its own.
  int queue(uint8_t type, const std::string& body, uint64_t ts, bool memory_short = false) {
    SharedBuffer* b = pool_->make(0);
    b->append(body.data(), body.size());  // clears the low-memory flag
    b->set_type_id(type);
    b->msg_timestamp = ts;
    b->flv_facts = frames_.read(type, b->data(), b->size());  // as the hub reads every message
    // The hub's timeline run: the stream breaks at `break_at_` (a new publisher, a leap).
    b->timeline_run = break_at_ >= 0 && int64_t(ts) >= break_at_ ? 1 : 0;
    RTMPConfig::mMaxMemory = memory_short;
    const int rc = dash_->put_data(b);
    if (rc == 0) b->add_ref();
    b->release();
    return rc;
  }

  void headers(const Clip& c, bool video = true, bool audio = true) {
    if (video) {
      ASSERT_EQ(0,
                dash_->put_spspps(read_video_config(avc_header(c), 7, RTMPConfig::mCodecIdH265)));
    }
    if (audio) {
      ASSERT_EQ(0, dash_->put_aachdr(read_audio_config(aac_header(c))));
    }
  }

  // Every frame of the clip shifted by `offset` ms, drained by a worker pass every `per_pass`
  // frames. The test's wall clock moves with the media, so backups due "after 0 minutes" fall
  // between passes. `before` sees each frame before it is queued, `after_pass` runs after each
  // pass (a fault made at a point of the clip, a look at the files as a player would take it).
  void play(const Clip& c, int64_t offset = 0, bool video = true, bool audio = true,
            bool annexb = false, int per_pass = 8,
            const std::function<void(const Frame&)>& before = {},
            const std::function<void()>& after_pass = {}) {
    const int length_size = (uint8_t(c.avcc[4]) & 3) + 1;
    int queued = 0;
    for (const Frame& f : c.frames) {
      if (f.video && !video) continue;
      if (!f.video && !audio) continue;
      if (before) before(f);
      const uint64_t ts = uint64_t(f.dts + offset);
      const std::string body = f.video
                                   ? video_body(f, annexb ? to_annexb(f.data, length_size) : f.data)
                                   : audio_body(c, f);
      ASSERT_EQ(0, queue(f.video ? 9 : 8, body, ts));
      wall_ms_ = std::max(wall_ms_, kWallStart + int64_t(ts) * 100);
      if (++queued % per_pass == 0) {
        dash_->dash_process();
        // As the packaging worker does, the other coroutines (the file writer's completions
        // among them) get their turn between passes.
        if (FileJobs::shared().running()) st_usleep(1000);
        if (after_pass) after_pass();
      }
    }
    dash_->dash_process();
  }

  std::string file(const std::string& name) const { return dir_ + "/" + name; }

  // Every segment the live manifest lists (of the 25 fps clip with 44.1 kHz audio) holds every
  // frame of the span it lists: a hole inside one, or a time that skips inside one, shows as
  // fewer. `gaps`: the holes the timeline shows between listed segments (given-up ones).
  void expect_whole_segments(int gaps) {
    const std::string mpd = fmp4test::read_file(file("live.mpd"));
    const double audio_frame_ms = 1024 * 1000.0 / 44100;
    for (const char* suffix : {".m4v", ".m4a"}) {
      SCOPED_TRACE(suffix);
      const bool video = std::string(suffix) == ".m4v";
      const size_t at = mpd.find(std::string("$Time$") + suffix);
      ASSERT_NE(at, std::string::npos) << mpd;
      const std::string block = mpd.substr(at, mpd.find("</SegmentTimeline>", at) - at);
      std::regex s_re("<S t=\"(-?[0-9]+)\" d=\"([0-9]+)\"(?: r=\"([0-9]+)\")?/>");
      int64_t end = INT64_MIN;
      int holes = 0, listed = 0;
      for (std::sregex_iterator it(block.begin(), block.end(), s_re), last; it != last; ++it) {
        const int64_t d = std::stoll((*it)[2]);
        const int repeat = (*it)[3].matched ? std::stoi((*it)[3]) : 0;
        for (int k = 0; k <= repeat; ++k, ++listed) {
          const int64_t t = std::stoll((*it)[1]) + k * d;
          if (end != INT64_MIN && t > end + 40) ++holes;
          end = t + d;
          const int frames =
              probe(file(std::string("init") + suffix), file(std::to_string(t) + suffix)).frames;
          if (video)
            EXPECT_EQ(frames, int((d + 20) / 40)) << "segment " << t << "\n" << mpd;
          else
            EXPECT_NEAR(frames * audio_frame_ms, double(d), audio_frame_ms) << "segment " << t;
        }
      }
      EXPECT_GE(listed, 4) << mpd;
      EXPECT_EQ(gaps, holes) << "holes in the timeline:\n" << mpd;
    }
  }

  fmp4test::TempDir tmp_;
  SharedBufferPool* pool_ = new SharedBufferPool();
  std::unique_ptr<HTTPDash> dash_;
  int64_t break_at_ = -1;  // the publisher time from which frames are of the next run
  FlvFrameReader frames_{RTMPConfig::mCodecIdH265};
  std::string dir_;
  static constexpr int64_t kWallStart = 1700000000000;
  int64_t wall_ms_ = kWallStart;
};

// Live: the manifests and segments of a real clip; every listed segment is on disk, starts with a
// key frame and decodes after its initialisation segment; older ones beyond the live cache go.
// The file work done at once, and on the file writer thread with its completions coming back
// later: the tests of backups and disk faults run both ways.
struct WriterMode {
  const char* name;
  bool thread;
};

class HttpDashWritersTest : public HttpDashTest, public ::testing::WithParamInterface<WriterMode> {
 protected:
  // A case of a table starts afresh: no stream directory, no losses, the wall clock back at its
  // start, the writer thread running where it should, the log captured.
  void begin_case() {
    fs::remove_all(dir_);
    loss_ledger::clear();
    wall_ms_ = kWallStart;
    if (GetParam().thread) {
      ASSERT_TRUE(FileJobs::shared().start());
    }
    testing::internal::CaptureStderr();
  }
};

const auto kWriterModes =
    ::testing::Values(WriterMode{"AtOnce", false}, WriterMode{"WriterThread", true});

std::string writer_mode_name(const ::testing::TestParamInfo<WriterMode>& info) {
  return info.param.name;
}

TEST_F(HttpDashTest, LiveClipWritesDecodableSegmentsAndKeepsTheWindow) {
  RTMPConfig::mDashLiveCache = 6;
  RTMPConfig::mDashDuration = 3;
  const Clip& c = clip(12.0);
  if (c.avcc.empty()) return;
  make(false);
  EXPECT_FALSE(dash_->is_vod());
  headers(c);
  EXPECT_TRUE(dash_->is_spspps());
  EXPECT_TRUE(dash_->is_aachdr());
  EXPECT_TRUE(fs::exists(file("init.m4v")));
  EXPECT_TRUE(fs::exists(file("init.m4a")));
  play(c);

  const std::string live = fmp4test::read_file(file("live.mpd"));
  std::string errors;
  EXPECT_TRUE(xml_ok(file("live.mpd"), &errors)) << errors;
  EXPECT_NE(live.find("type=\"dynamic\""), std::string::npos);
  EXPECT_NE(live.find("media=\"cam/$Time$.m4v\" initialization=\"cam/init.m4v\""),
            std::string::npos)
      << live;
  EXPECT_FALSE(fs::exists(file("vod.mpd")));
  EXPECT_FALSE(fs::exists(file("live.mpd.tmp")));

  for (const char* suffix : {".m4v", ".m4a"}) {
    const std::vector<int64_t> listed = listed_starts(live, suffix);
    ASSERT_EQ(listed.size(), 5u) << suffix << "\n" << live;
    const std::vector<int64_t> on_disk = segment_files(dir_, suffix);
    // The live cache (6) keeps the newest six; everything the manifest lists is among them.
    EXPECT_EQ(on_disk.size(), 6u) << suffix;
    EXPECT_EQ(on_disk.back(), listed.back()) << suffix << ": the newest segment is listed";
    for (int64_t start : listed) {
      EXPECT_TRUE(std::binary_search(on_disk.begin(), on_disk.end(), start)) << start << suffix;
      const Probe p =
          probe(file(std::string("init") + suffix), file(std::to_string(start) + suffix));
      EXPECT_EQ(p.codec, std::string(suffix) == ".m4v" ? "h264" : "aac") << start;
      EXPECT_GT(p.frames, 0) << start;
      if (std::string(suffix) == ".m4v") {
        EXPECT_TRUE(p.starts_with_key) << start;
      }
    }
    // Nothing older than the cache and the age limit allow is left behind.
    EXPECT_GE(on_disk.front(), on_disk.back() - 6000) << suffix;
  }
}

// A publisher leaves while the packager stays (a viewer holds the stream): at the worker's next
// pass the open segments are saved and listed, so the manifest names every frame of the stream,
// and the next publisher's media go on behind them.
TEST_F(HttpDashTest, StreamEndListsTheLastSegments) {
  const Clip& c = clip(3.0);
  if (c.avcc.empty()) return;
  make(false);
  headers(c);
  play(c);
  size_t sent[2] = {0, 0};  // audio, video
  for (const Frame& f : c.frames) ++sent[f.video ? 1 : 0];
  auto listed_frames = [&](const char* suffix) {
    int frames = 0;
    for (int64_t start : listed_starts(fmp4test::read_file(file("live.mpd")), suffix))
      frames +=
          probe(file(std::string("init") + suffix), file(std::to_string(start) + suffix)).frames;
    return size_t(frames);
  };
  EXPECT_LT(listed_frames(".m4v"), sent[1]);  // the last segment is still open
  dash_->end_of_stream();
  dash_->dash_process();
  FileJobs::shared().drain();
  EXPECT_EQ(listed_frames(".m4v"), sent[1]);
  EXPECT_EQ(listed_frames(".m4a"), sent[0]);
  const std::vector<int64_t> before = listed_starts(fmp4test::read_file(file("live.mpd")), ".m4v");
  play(c, 5000);
  const std::vector<int64_t> after = listed_starts(fmp4test::read_file(file("live.mpd")), ".m4v");
  ASSERT_FALSE(after.empty());
  EXPECT_GT(after.back(), before.back());
}

// A worker that keeps up takes a stream's frames one or two a pass; one held up takes many. The
// file work is that of the segments and their bytes (gathered into large appends) either way: it
// must not grow with the number of passes, each of which used to hand the gathered sample bytes
// over as one more append (an open, a write and a close on the file writer per frame or two).
TEST_F(HttpDashTest, FileWorkDoesNotGrowWithTheWorkersPasses) {
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  struct Case {
    int per_pass;
    uint64_t jobs;
  };
  Case cases[] = {{64, 0}, {8, 0}, {2, 0}, {1, 0}};
  for (Case& k : cases) {
    fs::remove_all(dir_);
    make(false);
    headers(c);
    const uint64_t before = FileJobs::shared().done_jobs();
    play(c, 0, true, true, false, k.per_pass);
    k.jobs = FileJobs::shared().done_jobs() - before;
    dash_.reset();
  }
  // Passes of one frame may write the manifest once per cut where passes of 64 frames sometimes
  // take two cuts at once: at most one job per second of this clip (a key frame a second) more.
  for (const Case& k : cases)
    EXPECT_LE(k.jobs, cases[0].jobs + 6)
        << k.per_pass << " frames a pass: " << k.jobs << " file jobs; " << cases[0].per_pass
        << " frames a pass: " << cases[0].jobs;
}

// A segment's sample bytes are written once: the spool file that took them becomes the segment
// (its head written into the room left at its start), not copied behind the head into another
// file. Every listed segment is a file that was a set's spool while its samples came, and it
// decodes.
TEST_F(HttpDashTest, TheSpoolBecomesTheSegment) {
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  make(false);
  headers(c);
  std::set<ino_t> spools;
  const auto note_spools = [&] {
    for (const char* name : {"set0.spool", "set1.spool"}) {
      struct stat st;
      if (::stat(file(name).c_str(), &st) == 0) spools.insert(st.st_ino);
    }
  };
  int queued = 0;
  for (const Frame& f : c.frames) {
    const std::string body = f.video ? video_body(f, f.data) : audio_body(c, f);
    ASSERT_EQ(0, queue(f.video ? 9 : 8, body, uint64_t(f.dts)));
    if (++queued % 4 == 0) {
      dash_->dash_process();
      note_spools();
    }
  }
  dash_->dash_process();
  const std::string live = fmp4test::read_file(file("live.mpd"));
  for (const char* suffix : {".m4v", ".m4a"}) {
    const std::vector<int64_t> listed = listed_starts(live, suffix);
    ASSERT_GE(listed.size(), 3u) << suffix << "\n" << live;
    for (int64_t start : listed) {
      const std::string seg = file(std::to_string(start) + suffix);
      struct stat st;
      ASSERT_EQ(::stat(seg.c_str(), &st), 0) << seg;
      EXPECT_EQ(spools.count(st.st_ino), 1u) << seg << ": copied, not the spool itself";
      const Probe p = probe(file(std::string("init") + suffix), seg);
      EXPECT_GT(p.frames, 0) << seg;
    }
  }
}

// Length-prefixed samples whose first unit is 256 to 511 bytes long begin like an Annex-B start
// code; they are still stored as the length-prefixed samples they are, and every segment decodes.
TEST_F(HttpDashTest, SamplesThatBeginLikeAStartCodeStayLengthPrefixed) {
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  if ((uint8_t(c.avcc[4]) & 3) + 1 != 4) GTEST_SKIP() << "the clip's lengths are not 4 bytes";
  make(false);
  headers(c);
  int queued = 0;
  for (const Frame& f : c.frames) {
    const std::string body = f.video ? video_body(f, with_filler(f.data, 300)) : audio_body(c, f);
    ASSERT_EQ(0, queue(f.video ? 9 : 8, body, uint64_t(f.dts)));
    if (++queued % 8 == 0) dash_->dash_process();
  }
  dash_->dash_process();
  const std::string live = fmp4test::read_file(file("live.mpd"));
  const std::vector<int64_t> listed = listed_starts(live, ".m4v");
  ASSERT_FALSE(listed.empty()) << live;
  for (int64_t start : listed) {
    const Probe p = probe(file("init.m4v"), file(std::to_string(start) + ".m4v"));
    EXPECT_EQ(p.codec, "h264") << start;
    EXPECT_GT(p.frames, 0) << start;
    EXPECT_TRUE(p.starts_with_key) << start;
  }
}

// A VOD publish: the final backup, made after the last segments were saved, holds every muxed
// frame of the stream; its index lists audio first, offsets run on through the box, and each
// segment cut out of the box decodes after the copied initialisation segment.
// The final backup with the file work done at once, and with it on a file writer thread that is
// held up: the stream's end must not wait for the copy (the event thread goes on while the writer
// is still busy), and the backup that lands afterwards is the same whole stream.
class HttpDashFinalBackupTest : public HttpDashWritersTest {};

INSTANTIATE_TEST_SUITE_P(Writers, HttpDashFinalBackupTest, kWriterModes, writer_mode_name);

TEST_P(HttpDashFinalBackupTest, VodFinalBackupHoldsTheWholeStream) {
  // No periodic backup while the clip plays (its wall clock runs a hundred times as fast).
  RTMPConfig::mVodDuration = 24 * 60;
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  make(true);
  ASSERT_TRUE(dash_->is_vod());
  headers(c);
  play(c);
  EXPECT_TRUE(fs::exists(file("vod.mpd")));
  std::string errors;
  EXPECT_TRUE(xml_ok(file("vod.mpd"), &errors)) << errors;
  EXPECT_NE(fmp4test::read_file(file("vod.mpd")).find("type=\"static\""), std::string::npos);
  EXPECT_NE(fmp4test::read_file(file("live.mpd")).find("type=\"dynamic\""), std::string::npos);
  const auto backup_infos = [&] {
    size_t n = 0;
    for (const auto& day : fs::directory_iterator(dir_))
      if (day.is_directory())
        for (const auto& e : fs::directory_iterator(day.path()))
          n += e.path().extension() == ".info";
    return n;
  };
  if (GetParam().thread) {
    FileJobs& jobs = FileJobs::shared();
    ASSERT_TRUE(jobs.start());
    // The writer is held by a job of ours until released: whatever the stream's end hands over
    // queues behind it. A watchdog lets go after a long while, so a packager that waits for the
    // writer fails the checks below rather than hanging the test.
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    std::atomic<bool> writer_held{false};
    jobs.run([&] {
      writer_held = true;
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
      return 0;
    });
    while (!writer_held) st_usleep(1000);
    dash_.reset();
    // Back on the event thread before the writer did anything of the backup.
    EXPECT_EQ(backup_infos(), 0u);
    EXPECT_GT(jobs.queued_jobs(), 1u);
    {
      std::lock_guard<std::mutex> lock(m);
      released = true;
    }
    cv.notify_all();
    jobs.stop();
  } else {
    dash_.reset();
  }

  std::vector<fs::path> infos;
  for (const auto& day : fs::directory_iterator(dir_))
    if (day.is_directory())
      for (const auto& e : fs::directory_iterator(day.path()))
        if (e.path().extension() == ".info") infos.push_back(e.path());
  ASSERT_EQ(infos.size(), 1u);
  const fs::path base = fs::path(infos[0]).replace_extension("");
  for (const char* ext : {".dash", ".mpd", ".m4a", ".m4v"})
    EXPECT_TRUE(fs::exists(base.string() + ext)) << ext;
  EXPECT_TRUE(xml_ok(base.string() + ".mpd", &errors)) << errors;
  const std::string manifest = fmp4test::read_file(base.string() + ".mpd");
  EXPECT_EQ(manifest.find("mediaPresentationDuration=\"PT0S\""), std::string::npos) << manifest;

  const std::string box = fmp4test::read_file(base.string() + ".dash");
  std::ifstream index(infos[0]);
  std::string line;
  uint64_t offset = 0;
  bool video_seen = false;
  Expected decoded;
  std::map<std::string, std::vector<int64_t>> names;
  fmp4test::TempDir cut;
  while (std::getline(index, line)) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.back(), '\r');
    line.pop_back();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("([0-9]+)(\\.m4[av])\\|([0-9]+)\\|([0-9]+)")))
        << line;
    const std::string suffix = m[2];
    const uint64_t size = std::stoull(m[3]), at = std::stoull(m[4]);
    EXPECT_EQ(at, offset) << line;
    offset += size;
    ASSERT_LE(at + size, box.size());
    if (suffix == ".m4v") video_seen = true;
    EXPECT_FALSE(suffix == ".m4a" && video_seen) << "audio entries come first";
    names[suffix].push_back(std::stoll(m[1]));
    const std::string seg = cut.file("s");
    ASSERT_TRUE(fmp4test::write_file(seg, box.substr(at, size)));
    const Probe p = probe(base.string() + suffix, seg);
    (suffix == ".m4v" ? decoded.video : decoded.audio) += p.frames;
  }
  EXPECT_EQ(offset, box.size());
  EXPECT_EQ(names[".m4v"], listed_starts(manifest, ".m4v"));
  EXPECT_EQ(names[".m4a"], listed_starts(manifest, ".m4a"));
  const Expected want = expected_frames(c);
  EXPECT_EQ(decoded.video, want.video);
  EXPECT_EQ(decoded.audio, want.audio);
  // The backed-up segment files are gone, and so are the manifests that named them; the rest of
  // the stream directory stays.
  EXPECT_TRUE(segment_files(dir_, ".m4v").empty());
  EXPECT_FALSE(fs::exists(file("live.mpd")));
  EXPECT_FALSE(fs::exists(file("vod.mpd")));
  EXPECT_TRUE(fs::exists(file("init.m4v")));
}

// Backups due at every segment: consecutive backups describe consecutive runs, so over all of
// them every segment is in exactly one box and one manifest, and none replaces another. With the
// file work done at once, and on the file writer thread, where a backup is written while the
// stream goes on (one due meanwhile follows the one out, the final one takes what is left): there
// a watcher reading the backups as they are written never finds a manifest naming a segment that
// is not in its index and box yet.
class HttpDashPeriodicBackupTest : public HttpDashWritersTest {};

INSTANTIATE_TEST_SUITE_P(Writers, HttpDashPeriodicBackupTest, kWriterModes, writer_mode_name);

// Every segment a backup manifest names is in its index, inside its box.
std::vector<std::string> backup_faults(const std::string& stream_dir, int* checked) {
  std::vector<std::string> faults;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(stream_dir, ec)) {
    if (!day.is_directory(ec)) continue;
    for (const auto& e : fs::directory_iterator(day.path(), ec)) {
      if (e.path().extension() != ".mpd") continue;
      const std::string base = fs::path(e.path()).replace_extension("").string();
      const std::string manifest = fmp4test::read_file(e.path().string());
      const std::string index = fmp4test::read_file(base + kRecordingIndexSuffix);
      std::error_code size_ec;
      const uint64_t box = fs::file_size(base + ".dash", size_ec);
      ++*checked;
      if (manifest.find("</MPD>") == std::string::npos)
        faults.push_back(base + ": manifest read half written");
      for (const char* suffix : {".m4v", ".m4a"}) {
        for (int64_t start : listed_starts(manifest, suffix)) {
          const std::string name = std::to_string(start) + suffix + "|";
          const size_t at = index.find(name);
          unsigned long long size = 0, offset = 0;
          if (at == std::string::npos ||
              std::sscanf(index.c_str() + at + name.size(), "%llu|%llu", &size, &offset) != 2)
            faults.push_back(base + ": " + name + " listed, not in the index");
          else if (size_ec || offset + size > box)
            faults.push_back(base + ": " + name + " beyond the box");
        }
      }
    }
  }
  return faults;
}

TEST_P(HttpDashPeriodicBackupTest, PeriodicBackupsTakeEverySegmentOnce) {
  RTMPConfig::mVodDuration = 0;  // a backup whenever a segment is stored
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  make(true);
  headers(c);
  if (GetParam().thread) {
    ASSERT_TRUE(FileJobs::shared().start());
    std::atomic<bool> stop{false};
    std::vector<std::string> faults;
    int checked = 0;
    std::thread watcher([&] {
      while (!stop) {
        for (std::string& f : backup_faults(dir_, &checked)) faults.push_back(std::move(f));
        std::this_thread::yield();
      }
    });
    play(c, 0, true, true, false);
    dash_.reset();
    FileJobs::shared().stop();
    stop = true;
    watcher.join();
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_GT(checked, 0);
  } else {
    play(c, 0, true, true, false);
    dash_.reset();
  }

  std::map<std::string, std::vector<int64_t>> in_boxes, in_manifests;
  int backups = 0;
  for (const auto& day : fs::directory_iterator(dir_)) {
    if (!day.is_directory()) continue;
    for (const auto& e : fs::directory_iterator(day.path())) {
      if (e.path().extension() != ".info") continue;
      ++backups;
      const std::string base = fs::path(e.path()).replace_extension("").string();
      const std::string manifest = fmp4test::read_file(base + ".mpd");
      std::string errors;
      EXPECT_TRUE(xml_ok(base + ".mpd", &errors)) << errors;
      const std::string index = fmp4test::read_file(e.path().string());
      for (const char* suffix : {".m4v", ".m4a"}) {
        for (int64_t s : listed_starts(manifest, suffix)) in_manifests[suffix].push_back(s);
        std::regex re(std::string("([0-9]+)\\") + suffix + "\\|");
        for (std::sregex_iterator it(index.begin(), index.end(), re), last; it != last; ++it)
          in_boxes[suffix].push_back(std::stoll((*it)[1]));
      }
    }
  }
  // On the writer thread, backups that came due while one was out are taken by the next one: how
  // many there are follows the writer's pace (a loaded machine made two of them), not the stream.
  if (GetParam().thread)
    EXPECT_GE(backups, 2);
  else
    EXPECT_GT(backups, 2);
  for (const char* suffix : {".m4v", ".m4a"}) {
    auto& boxed = in_boxes[suffix];
    auto& described = in_manifests[suffix];
    std::sort(boxed.begin(), boxed.end());
    std::sort(described.begin(), described.end());
    EXPECT_TRUE(std::adjacent_find(boxed.begin(), boxed.end()) == boxed.end())
        << suffix << " boxed twice";
    EXPECT_EQ(boxed, described) << suffix;
    EXPECT_GE(boxed.size(), 5u) << suffix;
  }
}

// Streams without DASH video are cut on time: audio only, and H.265 (whose header is refused).
TEST_F(HttpDashTest, StreamsWithoutVideoAreCutOnTime) {
  const Clip& c = clip(12.0);
  if (c.avcc.empty()) return;
  for (bool h265 : {false, true}) {
    SCOPED_TRACE(h265 ? "h265" : "audio only");
    fs::remove_all(dir_);
    make(false);
    if (h265) {
      EXPECT_EQ(-1, dash_->put_spspps(read_video_config(std::string(40, '\x1c'),
                                                        uint8_t(RTMPConfig::mCodecIdH265),
                                                        RTMPConfig::mCodecIdH265)));
      EXPECT_FALSE(dash_->is_spspps());
    }
    headers(c, false, true);
    play(c, 0, false, true);
    const std::string live = fmp4test::read_file(file("live.mpd"));
    EXPECT_EQ(live.find("contentType=\"video\""), std::string::npos);
    EXPECT_GE(listed_starts(live, ".m4a").size(), 2u) << live;
    EXPECT_FALSE(fs::exists(file("init.m4v")));
    for (int64_t s : listed_starts(live, ".m4a"))
      EXPECT_EQ(probe(file("init.m4a"), file(std::to_string(s) + ".m4a")).codec, "aac");
    dash_.reset();
  }
}

// A publisher that comes back starts its timestamps again: the timeline goes on rising and no
// segment file is written over.
// Audio alone is cut on time, and at a break of the stream's timeline too, so no segment spans
// one: the segment after it starts with the break's first frame.
TEST_F(HttpDashTest, StreamsWithoutVideoAreCutWhereTheTimelineBreaks) {
  const Clip& c = clip(12.0);
  if (c.avcc.empty()) return;
  int64_t first_after = -1;
  for (const Frame& f : c.frames)
    if (!f.video && f.dts >= 2500) {
      first_after = f.dts;
      break;
    }
  ASSERT_GT(first_after, 0);
  break_at_ = first_after;
  make(false);
  headers(c, false, true);
  play(c, 0, false, true);
  dash_.reset();
  const std::vector<int64_t> starts = segment_files(dir_, ".m4a");
  bool cut = false;
  for (int64_t s : starts) cut = cut || std::llabs(s - first_after) <= 1;
  EXPECT_TRUE(cut) << "no segment starts at " << first_after;
}

TEST_F(HttpDashTest, TimestampsGoingBackwardsDoNotReuseSegmentNames) {
  RTMPConfig::mDashLiveCache = 100;
  RTMPConfig::mDashDuration = 1000;
  const Clip& c = clip(4.0);
  if (c.avcc.empty()) return;
  make(false);
  headers(c);
  play(c);
  const size_t first_run = segment_files(dir_, ".m4v").size();
  play(c);  // from 0 again
  dash_.reset();
  const std::vector<int64_t> video = segment_files(dir_, ".m4v");
  EXPECT_GE(video.size(), 2 * first_run) << "segments of the second run replaced the first";
  // The second run's pictures before its first key frame are not appended to the first run's.
  int frames = 0;
  for (int64_t s : video) {
    const Probe p = probe(file("init.m4v"), file(std::to_string(s) + ".m4v"));
    EXPECT_TRUE(p.starts_with_key) << s;
    frames += p.frames;
  }
  EXPECT_EQ(frames, 2 * expected_frames(c).video);
  const std::string live = fmp4test::read_file(file("live.mpd"));
  const std::vector<int64_t> listed = listed_starts(live, ".m4v");
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  EXPECT_GT(listed.back(), int64_t(4000));
}

// H.264 sent as Annex-B in FLV still gets DASH video.
TEST_F(HttpDashTest, AnnexBVideoIsRewrittenToSamples) {
  const Clip& c = clip(4.0);
  if (c.avcc.empty()) return;
  make(false);
  headers(c, true, false);
  play(c, 0, true, false, true);
  const std::string live = fmp4test::read_file(file("live.mpd"));
  const std::vector<int64_t> listed = listed_starts(live, ".m4v");
  ASSERT_GE(listed.size(), 2u) << live;
  for (int64_t s : listed) {
    const Probe p = probe(file("init.m4v"), file(std::to_string(s) + ".m4v"));
    EXPECT_EQ(p.codec, "h264");
    EXPECT_EQ(p.frames, 25) << s;
    EXPECT_TRUE(p.starts_with_key);
  }
}

// ---------------------------------------------------------------------------------------------
// Faults of the disk under the packager. Whatever the disk does, no manifest in the stream
// directory names a segment or initialisation segment that is not on disk whole; a lost segment
// leaves a hole in the timeline where its media is missing; packaging resumes by itself once the
// fault is lifted; the stream says so once, and once more with its totals at its end.

// What is wrong with the manifests in the stream directory right now: a file one of them names
// that is not there, or (with `decode`) segments of a set that do not decode after its
// initialisation segment (all of them at once: one ffprobe a set).
std::vector<std::string> manifest_faults(const std::string& dir, bool decode) {
  std::vector<std::string> faults;
  for (const char* manifest : {"live.mpd", "vod.mpd"}) {
    const std::string mpd = fmp4test::read_file(dir + "/" + manifest);
    if (mpd.empty()) continue;
    for (const std::string suffix : {".m4v", ".m4a"}) {
      if (mpd.find("$Time$" + suffix) == std::string::npos) continue;
      const std::string init = dir + "/init" + suffix;
      if (!fs::is_regular_file(init)) faults.push_back(std::string(manifest) + ": no " + init);
      std::string files = "'" + init + "'";
      for (int64_t start : listed_starts(mpd, suffix)) {
        const std::string seg = dir + "/" + std::to_string(start) + suffix;
        if (!fs::is_regular_file(seg)) faults.push_back(std::string(manifest) + ": no " + seg);
        files += " '" + seg + "'";
      }
      if (!decode || !faults.empty()) continue;
      const std::string out = fmp4test::run("cat " + files +
                                            " | ffprobe -v error -count_frames -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 - 2>&1");
      if (std::atoi(out.c_str()) <= 0 || out.find_first_not_of("0123456789\n") != std::string::npos)
        faults.push_back(std::string(manifest) + ": " + suffix + " segments do not decode: " + out);
    }
  }
  return faults;
}

// Holes between the consecutive video entries of a manifest.
int video_holes(const std::string& mpd) {
  const size_t at = mpd.find("$Time$.m4v");
  if (at == std::string::npos) return 0;
  const std::string block = mpd.substr(at, mpd.find("</SegmentTimeline>", at) - at);
  std::regex s_re("<S t=\"(-?[0-9]+)\" d=\"([0-9]+)\"/>");
  int holes = 0;
  int64_t end = INT64_MIN;
  for (std::sregex_iterator it(block.begin(), block.end(), s_re), last; it != last; ++it) {
    const int64_t t = std::stoll((*it)[1]);
    if (end != INT64_MIN && t > end) ++holes;
    end = t + std::stoll((*it)[2]);
  }
  return holes;
}

struct DiskFaultCase {
  const char* name;
  // Made in the stream directory when the clip reaches 3 s (before the sequence headers when
  // `early`), lifted at 6 s. `next_key`: the presentation time of the clip's next key frame.
  std::function<void(const std::string& dir, int64_t next_key)> make;
  std::function<void(const std::string& dir)> lift;
  bool early;
  const char* cannot;  // what the stream's one line says it cannot write
  bool loses;          // segments are lost, and the totals say so
  bool shows_hole;     // the live manifest shows the hole between two entries
};

class HttpDashDiskFaultTest : public HttpDashWritersTest {};

INSTANTIATE_TEST_SUITE_P(Writers, HttpDashDiskFaultTest, kWriterModes, writer_mode_name);

TEST_P(HttpDashDiskFaultTest, NothingListedThatIsNotOnDiskAndPackagingResumes) {
  // The live window keeps no more than the live manifest lists, and the wall clock runs a
  // hundred times as fast as the media: whatever a manifest on disk no longer protects goes.
  RTMPConfig::mDashLiveCache = 1;
  RTMPConfig::mDashDuration = 1;
  const Clip& c = clip(9.0);  // a key frame every second
  if (c.avcc.empty()) return;
  const DiskFaultCase cases[] = {
      {"a directory where a segment goes",
       [](const std::string& d, int64_t key) {
         fs::create_directories(d + "/" + std::to_string(key) + ".m4v");
       },
       [](const std::string& d) {
         for (const auto& e : fs::directory_iterator(d))
           if (e.is_directory()) fs::remove_all(e.path());
       },
       false, "cannot write segment ", true, true},
      {"the stream directory removed", [](const std::string& d, int64_t) { fs::remove_all(d); },
       [](const std::string&) {}, false, "cannot write segment ", true, false},
      {"a file where the stream directory was",
       [](const std::string& d, int64_t) {
         fs::remove_all(d);
         fmp4test::write_file(d, "x");
       },
       [](const std::string& d) { fs::remove(d); }, false, "cannot write segment ", true, false},
      // The manifest on disk stays, naming what it named: those files stay on disk too, however
      // long the wall clock runs on.
      {"the live manifest cannot be replaced",
       [](const std::string& d, int64_t) { fs::create_directories(d + "/live.mpd.tmp"); },
       [](const std::string& d) { fs::remove_all(d + "/live.mpd.tmp"); }, false,
       "cannot write live.mpd: ", false, false},
      {"an initialisation segment that cannot be written",
       [](const std::string& d, int64_t) { fs::create_directories(d + "/init.m4a"); },
       [](const std::string& d) { fs::remove_all(d + "/init.m4a"); }, true,
       "cannot write init.m4a: ", false, false},
  };
  std::vector<int64_t> keys;  // the presentation times of the clip's key frames
  for (const Frame& f : c.frames)
    if (f.video && f.key) keys.push_back(f.pts);
  // The publisher's clock is the media's: each frame arrives as it would live, however long a
  // loaded machine takes over the case (on the real clock a case that took longer than the clip
  // read as a publisher that paused, and the timeline skipped the pause).
  static int64_t media_now = 0;
  PackagerQueueBound::set_clock([] { return media_now; });
  Brennavoltique::set_wall_clock([] { return (kWallStart + media_now) * 1000; });
  for (const DiskFaultCase& k : cases) {
    SCOPED_TRACE(k.name);
    media_now = 0;
    ASSERT_NO_FATAL_FAILURE(begin_case());
    make(false);
    if (k.early) k.make(dir_, 0);
    headers(c);
    std::vector<std::string> faults;
    int holes = 0;
    bool made = k.early, lifted = false;
    const auto fault_at = [&](const Frame& f) {
      media_now = std::max(media_now, f.dts);
      if (!made && f.dts >= 3000) {
        const auto next = std::upper_bound(keys.begin(), keys.end(), f.pts);
        k.make(dir_, next == keys.end() ? 0 : *next);
        made = true;
      }
      if (!lifted && f.dts >= 6000) {
        k.lift(dir_);
        lifted = true;
      }
    };
    ASSERT_NO_FATAL_FAILURE(play(c, 0, true, true, false, 4, fault_at, [&] {
      for (std::string& fault : manifest_faults(dir_, false)) faults.push_back(std::move(fault));
      holes = std::max(holes, video_holes(fmp4test::read_file(file("live.mpd"))));
    }));
    dash_->end_of_stream();
    dash_->dash_process();
    FileJobs::shared().drain();
    dash_->dash_process();
    EXPECT_TRUE(faults.empty()) << faults.size() << " times, first: " << faults.front();
    EXPECT_EQ(manifest_faults(dir_, true), std::vector<std::string>());
    // Packaging resumed: both tracks are listed up to the stream's end.
    const std::string live = fmp4test::read_file(file("live.mpd"));
    for (const char* suffix : {".m4v", ".m4a"}) {
      const std::vector<int64_t> listed = listed_starts(live, suffix);
      ASSERT_FALSE(listed.empty()) << suffix << "\n" << live;
      EXPECT_GT(listed.back(), 7500) << suffix << "\n" << live;
    }
    // A video entry starts at its own key frame: no segment was moved into a lost one's time.
    for (int64_t start : listed_starts(live, ".m4v"))
      EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), start)) << start;
    EXPECT_EQ(holes > 0, k.shows_hole) << holes;
    EXPECT_FALSE(fs::exists(file("set0.spool.tmp")));
    dash_.reset();
    if (GetParam().thread) FileJobs::shared().stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(nettest::occurrences(log, "(not listed until writes succeed again)"), 1u) << log;
    EXPECT_EQ(nettest::occurrences(log, std::string(") h/cam: ") + k.cannot), 1u) << log;
    EXPECT_EQ(nettest::occurrences(log, ") h/cam lost: "), k.loses ? 1u : 0u) << log;
    if (k.loses) {
      EXPECT_NE(loss_ledger::summary().find("h/cam dash: "), std::string::npos);
      EXPECT_NE(loss_ledger::summary().find(" segments not written"), std::string::npos);
    } else {
      EXPECT_EQ(loss_ledger::count(), 0u) << loss_ledger::summary();
    }
  }
  Brennavoltique::set_wall_clock(nullptr);
  PackagerQueueBound::set_clock(nullptr);
  loss_ledger::clear();
}

// A segment whose samples did not all reach its spool (a full disk that took some appends and
// then had room again) is never listed: the spool is short of what was handed to it, however
// many bytes it holds. A file that may not grow past a size stands in for the full disk.
TEST_F(HttpDashTest, ASegmentMissingSomeOfItsBytesIsNeverListed) {
  const Clip& c = fmp4test::test_clip(6.0, 50);  // 2 s segments: a hand-over within the fault
  if (c.avcc.empty()) return;
  make(false);
  headers(c);
  // SIGXFSZ would end the process at the limit; the write fails with EFBIG instead.
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before), 0);
  struct rlimit unlimited {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
  testing::internal::CaptureStderr();
  int64_t limited_from = -1, limited_until = -1;
  bool limited = false;
  for (const Frame& f : c.frames) {
    // In the middle of the second segment: files cannot grow for a while, then can again.
    if (!limited && limited_from < 0 && f.dts >= 2300) {
      struct stat st;
      ASSERT_EQ(::stat(file("set0.spool").c_str(), &st), 0);
      struct rlimit small = unlimited;
      small.rlim_cur = rlim_t(st.st_size);
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
      limited = true;
      limited_from = f.dts;
    } else if (limited && f.dts >= 3500) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
      limited = false;
      limited_until = f.dts;
    }
    ASSERT_EQ(0, queue(f.video ? 9 : 8, f.video ? video_body(f, f.data) : audio_body(c, f),
                       uint64_t(f.dts)));
    dash_->dash_process();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &unlimited), 0);
  ::sigaction(SIGXFSZ, &before, nullptr);
  dash_->end_of_stream();
  dash_->dash_process();
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_GT(limited_until, limited_from);
  EXPECT_EQ(nettest::occurrences(log, "cannot write segment "), 1u) << log;
  EXPECT_NE(log.find(std::strerror(EFBIG)), std::string::npos) << log;
  EXPECT_EQ(manifest_faults(dir_, true), std::vector<std::string>());
  // Every listed video segment holds all its frames; the one that lost bytes is a hole.
  const std::string live = fmp4test::read_file(file("live.mpd"));
  const std::vector<int64_t> listed = listed_starts(live, ".m4v");
  for (int64_t start : listed) {
    EXPECT_TRUE(start < limited_from - 2000 || start > limited_until) << start << "\n" << live;
    EXPECT_EQ(probe(file("init.m4v"), file(std::to_string(start) + ".m4v")).frames, 50) << start;
  }
  EXPECT_EQ(video_holes(live), 1) << live;
  dash_.reset();
}

// The recordings in the stream directory, as a player and an operator find them.
struct Recordings {
  std::vector<std::string> faults;  // what is wrong with them
  // Every segment in a box ("1000.m4v") with its samples, by the trun of its fragment.
  std::map<std::string, int> samples;
  int duplicates = 0;  // segments in more than one box
  int backups = 0;
};

// Every backup is whole and alone: its box, index, manifest and both initialisation segments and
// nothing else; its manifest names exactly the segments its index places inside its box. While
// the file writer may be making one (`settled` false), a backup without its manifest yet is no
// fault: a player finds no recording there.
Recordings recordings(const std::string& stream_dir, bool settled = true) {
  Recordings r;
  std::error_code ec;
  for (const auto& day : fs::directory_iterator(stream_dir, ec)) {
    if (!day.is_directory(ec)) continue;
    std::map<std::string, std::set<std::string>> bases;
    for (const auto& e : fs::directory_iterator(day.path(), ec)) {
      const std::string n = e.path().filename().string();
      const size_t dot = n.find('.');
      bases[n.substr(0, dot)].insert(dot == std::string::npos ? "" : n.substr(dot));
    }
    for (const auto& [name, suffixes] : bases) {
      const std::string base = day.path().string() + "/" + name;
      if (!settled && !suffixes.count(".mpd")) continue;
      if (suffixes != std::set<std::string>{".dash", ".info", ".mpd", ".m4a", ".m4v"}) {
        std::string got;
        for (const std::string& x : suffixes) got += " " + x;
        r.faults.push_back(base + ": files" + got);
        continue;
      }
      ++r.backups;
      const std::string box = fmp4test::read_file(base + ".dash");
      const std::string index = fmp4test::read_file(base + kRecordingIndexSuffix);
      const std::string mpd = fmp4test::read_file(base + ".mpd");
      for (const std::string suffix : {".m4v", ".m4a"}) {
        std::vector<int64_t> indexed;
        std::regex re("([0-9]+)\\" + suffix + "\\|([0-9]+)\\|([0-9]+)\r\n");
        for (std::sregex_iterator it(index.begin(), index.end(), re), last; it != last; ++it) {
          indexed.push_back(std::stoll((*it)[1]));
          const uint64_t size = std::stoull((*it)[2]), at = std::stoull((*it)[3]);
          if (at + size > box.size()) {
            r.faults.push_back(base + ": " + (*it)[1].str() + suffix + " beyond the box");
            continue;
          }
          const std::string trun = fmp4test::find_box(box.substr(at, size), "moof/traf/trun");
          const std::string seg = (*it)[1].str() + suffix;
          if (r.samples.count(seg)) ++r.duplicates;
          r.samples[seg] = trun.size() < 16
                               ? 0
                               : (uint8_t(trun[12]) << 24) | (uint8_t(trun[13]) << 16) |
                                     (uint8_t(trun[14]) << 8) | uint8_t(trun[15]);
        }
        if (listed_starts(mpd, suffix) != indexed)
          r.faults.push_back(base + ": the manifest does not name what the box holds");
      }
    }
  }
  return r;
}

struct RecordingFaultCase {
  const char* name;
  // Made when the clip reaches 3 s (at its end when `at_end`, before the stream's end), lifted
  // at 6 s. `day`: the backups' day directory.
  std::function<void(const std::string& dir, const std::string& day)> make;
  std::function<void(const std::string& dir, const std::string& day)> lift;
  bool at_end;
  const char* cannot;
  bool every_frame;   // every frame of the stream is in the recordings
  const char* total;  // what the stream's last line says it lost ("" nothing)
};

class HttpDashRecordingFaultTest : public HttpDashWritersTest {};

INSTANTIATE_TEST_SUITE_P(Writers, HttpDashRecordingFaultTest, kWriterModes, writer_mode_name);

// A VOD stream backed up at every segment, under faults of its disk: every backup on disk is
// whole and names exactly what its box holds, a backup that could not be made leaves nothing and
// its segments go to the next one, the recordings made after the directory was removed have
// their initialisation segments, and what the recordings lost is said at the stream's end. After
// the end no manifest of the stream names a segment that moved into a box.
TEST_P(HttpDashRecordingFaultTest, RecordingsAreWholeOrAbsentAndLossesAreCounted) {
  RTMPConfig::mVodDuration = 0;  // a backup whenever a segment is stored
  const Clip& c = clip(9.0);
  if (c.avcc.empty()) return;
  // The day directory made unusable: what it holds is put aside, and a file takes its name.
  const auto block_day = [](const std::string& d, const std::string& day) {
    fs::rename(d + "/" + day, d + "/" + day + ".aside");
    fmp4test::write_file(d + "/" + day, "x");
  };
  const auto unblock_day = [](const std::string& d, const std::string& day) {
    fs::remove(d + "/" + day);
    fs::rename(d + "/" + day + ".aside", d + "/" + day);
  };
  const RecordingFaultCase cases[] = {
      {"a file where the day directory goes", block_day, unblock_day, false, "cannot write ", true,
       ""},
      {"the stream directory removed",
       [](const std::string& d, const std::string&) { fs::remove_all(d); },
       [](const std::string&, const std::string&) {}, false, "cannot write segment ", false,
       " segments not written"},
      {"the final backup cannot be made", block_day, unblock_day, true, "cannot write ", false,
       "0 segments not written, 1 backups incomplete"},
  };
  for (const RecordingFaultCase& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_NO_FATAL_FAILURE(begin_case());
    make(true);
    headers(c);
    const std::string day = first_backup_name(dir_, time_t(wall_ms_ / 1000)).day;
    std::vector<std::string> faults;
    bool made = false, lifted = false;
    const auto fault_at = [&](const Frame& f) {
      if (!k.at_end && !made && f.dts >= 3000) {
        // The writer thread has made what was handed to it by then: on a loaded machine it may
        // not have made the day directory yet, and the fault is made to what is on disk.
        FileJobs::shared().drain();
        k.make(dir_, day);
        made = true;
      }
      if (!k.at_end && !lifted && f.dts >= 6000) {
        k.lift(dir_, day);
        lifted = true;
      }
    };
    ASSERT_NO_FATAL_FAILURE(play(c, 0, true, true, false, 4, fault_at, [&] {
      for (std::string& fault : manifest_faults(dir_, false)) faults.push_back(std::move(fault));
      for (std::string& fault : recordings(dir_, false).faults) faults.push_back(std::move(fault));
    }));
    if (k.at_end) {
      FileJobs::shared().drain();
      dash_->dash_process();
      k.make(dir_, day);
    }
    dash_.reset();
    if (GetParam().thread) FileJobs::shared().stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(faults.empty()) << faults.size() << " times, first: " << faults.front();
    const Recordings r = recordings(dir_);
    EXPECT_EQ(r.faults, std::vector<std::string>());
    EXPECT_EQ(r.duplicates, 0);
    if (!k.at_end) {
      EXPECT_GT(r.backups, 1);
    }
    int video = 0;
    for (const auto& [name, n] : r.samples)
      if (name.find(".m4v") != std::string::npos) video += n;
    if (k.every_frame) {
      EXPECT_EQ(video, expected_frames(c).video);
    } else {
      EXPECT_LT(video, expected_frames(c).video);
    }
    // The stream has ended: its manifests, which named segments now in a box, are gone.
    EXPECT_FALSE(fs::exists(file("live.mpd")));
    EXPECT_FALSE(fs::exists(file("vod.mpd")));
    EXPECT_EQ(nettest::occurrences(log, "(not listed until writes succeed again)"), 1u) << log;
    EXPECT_EQ(nettest::occurrences(log, std::string(") h/cam: ") + k.cannot), 1u) << log;
    if (*k.total) {
      EXPECT_EQ(nettest::occurrences(log, ") h/cam lost: "), 1u) << log;
      EXPECT_NE(log.find(k.total), std::string::npos) << log;
      EXPECT_NE(loss_ledger::summary().find(std::string("h/cam dash: ")), std::string::npos);
    } else {
      EXPECT_EQ(nettest::occurrences(log, " lost: "), 0u) << log;
      EXPECT_EQ(loss_ledger::count(), 0u) << loss_ledger::summary();
    }
  }
  loss_ledger::clear();
}

// The queue holds at most the queue limit, as the HLS packager's does; memory pressure and a
// missing store refuse frames; every frame taken is released by the worker and goes home.
TEST_F(HttpDashTest, QueueLimitsAndReleases) {
  RTMPConfig::mIOShrink = 3;
  make(false);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, queue(8, "\xAF\x01xx", 100 + i)) << i;
  EXPECT_EQ(-3, queue(8, "\xAF\x01xx", 200));
  EXPECT_EQ(-3, queue(8, "\xAF\x01xx", 201));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(1, std::count(log.begin(), log.end(), '\n')) << "the first drop only: " << log;
  EXPECT_NE(log.find("http-dash("), std::string::npos);
  EXPECT_NE(log.find(") queue drop frame(no active time: "), std::string::npos);
  EXPECT_EQ(3u, pool_->lent());
  EXPECT_EQ(3, dash_->dash_process());
  EXPECT_EQ(0u, pool_->lent()) << "frames are given back";
  EXPECT_EQ(0, dash_->dash_process());

  EXPECT_EQ(-3, queue(8, "\xAF\x01xx", 300, true));
  EXPECT_EQ(0, queue(8, "\xAF\x01xx", 301));
  dash_.reset();  // a queued frame is given back on destruction too
  EXPECT_EQ(0u, pool_->lent());

  testing::internal::CaptureStderr();
  make(false, "rtmp://h/live/../x");
  const std::string bad = testing::internal::GetCapturedStderr();
  EXPECT_NE(bad.find(") bad rtmp url(rtmp://h/live/../x)."), std::string::npos) << bad;
  EXPECT_EQ(-3, queue(8, "\xAF\x01xx", 400));
  EXPECT_EQ(0, dash_->put_aachdr(read_audio_config(std::string("\xAF\x00\x12\x10", 4))));
  EXPECT_EQ(0u, pool_->lent());
  dash_.reset();
  EXPECT_FALSE(fs::exists(tmp_.path() + "/x"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/live"));
  EXPECT_FALSE(fs::exists(tmp_.path() + "/h/x"));
}

// A worker held up past the queue's bound (a core that cannot keep up): the refused frames leave
// no hole in a listed segment. The segment being built is given up whole, the next one starts at
// the next key frame behind a gap in the timeline, every listed segment holds every frame of its
// span, and the stream says so once. Also when the refusals begin right behind the key frame
// that opened the segment, which then held that frame alone: the step to the next key frame is
// then as long as the segment that went.
TEST_F(HttpDashTest, FramesRefusedMidSegmentGiveUpTheWholeSegment) {
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  constexpr size_t kBound = 12;  // the queue's bound, reached while the worker is held up
  // The key frame that opens the third segment.
  size_t key = 0;
  while (key < c.frames.size() && !(c.frames[key].video && c.frames[key].key &&
                                     c.frames[key].dts >= 2000))
    ++key;
  ASSERT_LT(key, c.frames.size());
  struct Case {
    const char* what;
    size_t held_from;  // the first frame behind which no pass runs, up to 2.8 s
    int every;         // frames between passes otherwise
  } cases[] = {
      {"held from 2.4 s", 0, 4},
      {"the queue full right behind the key frame", key - (kBound - 1), 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dash_.reset();
    FileJobs::shared().drain();
    std::filesystem::remove_all(dir_);
    RTMPConfig::mIOShrink = kBound;
    make(false);
    headers(c);
    testing::internal::CaptureStderr();
    int since_pass = 0, refused = 0;
    size_t first_refused = 0;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = c.frames[i];
      const std::string body = f.video ? video_body(f, f.data) : audio_body(c, f);
      if (queue(f.video ? 9 : 8, body, uint64_t(f.dts)) != 0 && refused++ == 0) first_refused = i;
      const bool held =
          f.dts < 2800 && (k.held_from > 0 ? i >= k.held_from : f.dts >= 2400);
      if (!held && ++since_pass % k.every == 0) dash_->dash_process();
    }
    dash_->end_of_stream();
    dash_->dash_process();
    FileJobs::shared().drain();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_GT(refused, 0);
    if (k.held_from > 0) {
      EXPECT_EQ(first_refused, key + 1) << "refused from right behind the key frame";
    }
    EXPECT_EQ(1u, nettest::occurrences(err, "queue drop frame")) << err;

    expect_whole_segments(1);
  }
}

// Media that come late, in two ways. A worker that runs seconds behind the publisher (a core that
// cannot keep up, short of refusing anything) muxes frames long after they came: that is no pause
// of the publisher, and the timeline must not skip. A publisher that pauses, or a starved server
// that reads it seconds late, leaves the media behind the wall clock, and the timeline skips what
// it lost where the segments are cut, as one gap between them: a skip inside a segment would
// stretch it over frames it does not hold.
TEST_F(HttpDashTest, MediaThatComeLateSkipTheTimelineOnlyBetweenSegments) {
  const Clip& c = clip(6.0);
  if (c.avcc.empty()) return;
  struct Case {
    const char* what;
    int64_t late_from;     // frames from this time on reach the server 3 s late (-1: none)
    int64_t passes_until;  // the worker passes every 4 frames up to this time, then at the end
    int gaps;
  } cases[] = {
      {"a worker 3.5 s late", -1, 2500, 0},
      {"media read 3 s late from mid-segment", 2300, INT64_MAX, 1},
  };
  static int64_t now_ms = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    dash_.reset();
    FileJobs::shared().drain();
    std::filesystem::remove_all(dir_);  // each case's segments on their own
    PackagerQueueBound::set_clock([] { return now_ms; });
    Brennavoltique::set_wall_clock([] { return (kWallStart + now_ms) * 1000; });
    make(false);
    headers(c);
    int since_pass = 0;
    for (const Frame& f : c.frames) {
      now_ms = f.dts + (k.late_from >= 0 && f.dts >= k.late_from ? 3000 : 0);
      const std::string body = f.video ? video_body(f, f.data) : audio_body(c, f);
      ASSERT_EQ(0, queue(f.video ? 9 : 8, body, uint64_t(f.dts)));
      if (f.dts < k.passes_until && ++since_pass % 4 == 0) dash_->dash_process();
    }
    dash_->dash_process();
    dash_->end_of_stream();
    dash_->dash_process();
    FileJobs::shared().drain();
    Brennavoltique::set_wall_clock(nullptr);
    PackagerQueueBound::set_clock(nullptr);
    expect_whole_segments(k.gaps);
  }
}

// Refused sequence headers leave the track without a header, so the hub offers it again.
TEST_F(HttpDashTest, HeaderRefusals) {
  make(false);
  struct Case {
    bool video;
    uint8_t codec;
    std::string header;
    int rc;
    const char* line;
  } cases[] = {
      {false, 0, "\xAF\x00\x12", -1, "-bad aac hdr"},
      {true, 2, std::string(20, '\x12'), -1, "- no support codec id(2)."},
      {true, 7, std::string("\x17\x00\x00\x00\x00\x01\x64\x00", 8), -1, "- bad sps-pps data1"},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const int rc =
        c.video ? dash_->put_spspps(read_video_config(c.header, c.codec, RTMPConfig::mCodecIdH265))
                : dash_->put_aachdr(read_audio_config(c.header));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(c.rc, rc) << c.line;
    EXPECT_NE(log.find(std::string(") ") + c.line), std::string::npos) << log;
  }
  EXPECT_FALSE(dash_->is_aachdr());
  EXPECT_FALSE(dash_->is_spspps());
}

TEST_F(HttpDashTest, StatusLine) {
  RTMPConfig::mHttpPort = 8080;
  make(true, "rtmp://10.0.0.1:1936/live/cam");
  char self[32];
  snprintf(self, sizeof self, "%p", (void*)dash_.get());
  EXPECT_EQ(
      std::string("http-dash(obj: ") + self + ", vod: yes, url: http://10.0.0.1:8080/live/cam.mpd)",
      dash_->get_info());
  RTMPConfig::mHttpSSL = true;
  EXPECT_EQ(0u, dash_->get_info().find("https-dash(obj: "));
  dash_.reset();
  RTMPConfig::mHasHls = true;
  RTMPConfig::mVodMode = 1;  // HLS keeps the recordings
  make(true);
  EXPECT_FALSE(dash_->is_vod());
}

// ---------------------------------------------------------------------------------------------
// Through the stream hub's fan-out, as a published stream reaches the packager.

HTTPDash* g_made = nullptr;

TEST(HttpDashHub, PublishedStreamReachesTheFiles) {
  ensure_st();
  const Clip& c = fmp4test::test_clip(6.0, 25);
  ASSERT_FALSE(c.avcc.empty());
  fmp4test::TempDir tmp;
  RTMPConfig::resetDefaults();
  RTMPConfig::mHlsRootPath = tmp.path() + "/";
  RTMPConfig::mHttpEnable = true;
  RTMPConfig::mRtspEnable = false;
  RTMPConfig::mLiveHold = 0;  // the stream ends as its publisher leaves
  OutputKind dash;
  dash.rules = &output_rules::kDash;
  dash.make = [](const OutputJoin& j) {
    g_made = new HTTPDash(j.url, j.vod);
    return std::unique_ptr<HubOutput>(g_made);
  };
  register_output_kind(dash);

  RTMPSession* pub = new RTMPSession(nullptr, nullptr);
  pub->set_tcurl("rtmp://h/live");
  pub->set_stream("cam");
  ASSERT_EQ(1, rtmpManager.add_publisher(kUrl, pub));
  ASSERT_NE(g_made, nullptr);
  RTMPApplication* hub = static_cast<RTMPApplication*>(pub->hub_link);
  auto send = [&](bool video, const std::string& body, uint64_t ts) {
    SharedBuffer* b = pub->get_shared_cache(body.size());
    ASSERT_NE(b, nullptr);
    b->append(body.data(), body.size());
    b->msg_timestamp = ts;
    if (video)
      hub->dispatch_video(b);
    else
      hub->dispatch_audio(b);
    pub->put_shared_cache(b);
    g_made->dash_process();
  };
  send(true, avc_header(c), 0);
  send(false, aac_header(c), 0);
  // A sequence header sent again mid-stream passes through the hub to the queue: it is no sample.
  bool resent = false;
  for (const Frame& f : c.frames) {
    if (!resent && f.dts > 2000) {
      send(false, aac_header(c), uint64_t(f.dts));
      resent = true;
    }
    send(f.video, f.video ? video_body(f, f.data) : audio_body(c, f), uint64_t(f.dts));
  }
  rtmpManager.delete_publisher(kUrl, pub);  // the hub goes, and the packager with it
  g_made = nullptr;
  pub->free_data();
  pub->free_shared_cache();
  delete pub;
  clear_output_kinds();

  const std::string dir = tmp.path() + "/" + kDefaultVhost + "/cam";
  const std::string live = fmp4test::read_file(dir + "/live.mpd");
  Expected decoded;
  for (const char* suffix : {".m4v", ".m4a"})
    for (int64_t s : segment_files(dir, suffix)) {
      const Probe p = probe(dir + "/init" + suffix, dir + "/" + std::to_string(s) + suffix);
      (std::string(suffix) == ".m4v" ? decoded.video : decoded.audio) += p.frames;
    }
  const Expected want = expected_frames(c);
  EXPECT_EQ(decoded.video, want.video);
  EXPECT_EQ(decoded.audio, want.audio);
  RTMPConfig::resetDefaults();
}

}  // namespace
