// The HLS segmenter on its own: cut rule, live window and deletions, playlist texts and the
// backup period, with a recording store in memory and a fake wall clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hls/hls_maker.h"
#include "config/rtmp_config.h"

namespace {

class RecordingMaker : public HlsMaker {
 public:
  explicit RecordingMaker(bool vod, const std::string& stream = "cam1") : HlsMaker(vod) {
    stream_name_ = stream;
    setClock([this] { return wall; });
  }
  ~RecordingMaker() override { recycler_.clear(); }

  int64_t wall = 1000000;
  std::vector<std::string> events;  // "open N", "del N", "live", "vod", "backup"
  std::set<int> fail_open;
  // The writer's answers: a segment's file is whole unless its number is in fail_close; a live
  // playlist is on disk unless fail_live. While `hold` is set the answers wait in `held` (and
  // `held_lists`) until the test gives them with answer().
  std::set<int64_t> fail_close;
  bool fail_live = false;
  bool hold = false;
  std::vector<std::pair<int64_t, bool>> held;
  std::vector<bool> held_lists;
  int64_t open_number = -1;
  std::map<std::string, std::string> files;  // name -> bytes written
  std::string open_name;
  std::string live_text;
  std::vector<std::string> live_texts;  // every live playlist that reached the disk
  std::string vod_text;
  using HlsMaker::closeOpenSegment;

  // Packets of one access unit at ms; the unit's first byte names it.
  void unit(long ms, bool key, char tag = 'x', int packets = 2) {
    for (int i = 0; i < packets; ++i) ts_data(std::string(1, tag).data(), 1, ms, key);
  }
  std::vector<std::string> names(const std::vector<hlsSegment>& list) const {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.name);
    return out;
  }
  std::vector<int64_t> durations(const std::vector<hlsSegment>& list) const {
    std::vector<int64_t> out;
    for (const auto& s : list) out.push_back(s.duration);
    return out;
  }
  std::vector<std::string> take_events() {
    std::vector<std::string> e;
    e.swap(events);
    return e;
  }
  // Gives the held answers in the order the work was done.
  void answer() {
    std::vector<std::pair<int64_t, bool>> segs;
    segs.swap(held);
    std::vector<bool> lists;
    lists.swap(held_lists);
    for (bool ok : lists) livePlaylistWritten(ok);
    for (const auto& [n, whole] : segs) segmentWritten(n, whole);
  }
  using HlsMaker::directoryChecked;
  using HlsMaker::expectDirectoryCheck;

 protected:
  std::string onOpenTs(int n) override {
    events.push_back("open " + std::to_string(n));
    open_name = fail_open.count(n) ? std::string() : std::to_string(n) + ".ts";
    open_number = n;
    return open_name;
  }
  std::string onOpenMp4(int n) override {
    events.push_back("open " + std::to_string(n));
    open_name = fail_open.count(n) ? std::string() : std::to_string(n) + ".m4s";
    open_number = n;
    return open_name;
  }
  void onCloseTs() override { closed(); }
  void onCloseMp4() override { closed(); }
  void closed() {
    const bool whole = fail_close.count(open_number) == 0;
    if (hold)
      held.emplace_back(open_number, whole);
    else
      segmentWritten(open_number, whole);
    open_name.clear();
  }
  void onDelTs(int n) override { events.push_back("del " + std::to_string(n)); }
  void onDelMp4(int n) override { events.push_back("del " + std::to_string(n)); }
  void onWriteTs(const char* data, int length) override {
    if (!open_name.empty()) files[open_name].append(data, size_t(length));
  }
  void onWriteMp4(const char* data, int length) override {
    if (!open_name.empty()) files[open_name].append(data, size_t(length));
  }
  void onWriteHlsLive(const std::string& text) override {
    events.push_back("live");
    if (!fail_live) {
      live_text = text;
      live_texts.push_back(text);
    }
    if (hold)
      held_lists.push_back(!fail_live);
    else
      livePlaylistWritten(!fail_live);
  }
  void onWriteHlsVod(const std::string& text, const std::string& name) override {
    events.push_back(name.empty() ? "vod" : "vod " + name);
    vod_text = text;
  }
  void onWriteTsBackup() override {
    events.push_back("backup");
    vod_list_.clear();
  }
  void onWriteMp4Backup() override {
    events.push_back("backup");
    vod_list_.clear();
  }
};

class HlsMakerTest : public ::testing::Test {
 protected:
  void SetUp() override { RTMPConfig::resetDefaults(); }
  void TearDown() override { RTMPConfig::resetDefaults(); }
};

TEST_F(HlsMakerTest, FirstKeyPacketOpensTheFirstSegmentAndCutsFollowTheDuration) {
  RecordingMaker m(false);
  m.unit(40, false, 'a');  // nothing can start a segment before a key unit
  EXPECT_TRUE(m.take_events().empty());
  m.unit(80, true, 'K');
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 0"}));
  m.unit(2080, true, 'k');  // key before the duration: no cut
  m.unit(5079, true, 'k');
  EXPECT_TRUE(m.take_events().empty());
  m.unit(5080, false, 'p');  // duration reached but not a key packet
  EXPECT_TRUE(m.take_events().empty());
  m.unit(5100, true, 'C');  // the packet that cuts is the first of the new file
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 1", "live"}));
  EXPECT_EQ(m.files["0.ts"], "KKkkkkpp");
  EXPECT_EQ(m.files["1.ts"], "CC");
  ASSERT_EQ(m.liveList().size(), 1u);
  EXPECT_EQ(m.liveList()[0].name, "0.ts");
  EXPECT_EQ(m.liveList()[0].duration, 5020);
  EXPECT_TRUE(m.liveList()[0].key);
}

TEST_F(HlsMakerTest, LiveWindowAndDeletionsByNumber) {
  struct Case {
    uint32_t live_cache;
    int first_deleted_when_opening;  // file N opened deletes file N - (S + L - 1)
  };
  // S = 3, segments of 5 s with the wall clock going as fast as the media: the last playlist that
  // names file N is written when N + 3 opens, replaced when N + 4 opens and, fetched just before,
  // plays for 15 s plus the 5 s target, so N goes when N + 8 opens at the earliest; a larger
  // cache keeps it longer (file N goes when N + S + L - 1 opens; L below 2 counts as 2).
  const Case cases[] = {{4, 8}, {2, 8}, {1, 8}, {0, 8}, {6, 8}, {8, 10}};
  for (const Case& c : cases) {
    RTMPConfig::mHlsLiveCache = c.live_cache;
    RecordingMaker m(false);
    for (int n = 0; n <= 12; ++n) {
      m.wall = 1000000 + n * 5000;
      m.unit(100 + n * 5000, true);
      std::vector<std::string> e = m.take_events();
      ASSERT_FALSE(e.empty());
      EXPECT_EQ(e[0], "open " + std::to_string(n));
      const int lag = c.first_deleted_when_opening;
      const bool deletes = n >= lag;
      const bool has_del =
          std::find(e.begin(), e.end(), "del " + std::to_string(n - lag)) != e.end();
      EXPECT_EQ(has_del, deletes) << "live cache " << c.live_cache << " opening " << n;
      // Never a file the live playlist names.
      for (const auto& s : m.liveList())
        EXPECT_EQ(std::find(e.begin(), e.end(), "del " + s.name.substr(0, s.name.size() - 3)),
                  e.end());
      EXPECT_LE(m.liveList().size(), 3u);
    }
    EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"9.ts", "10.ts", "11.ts"}));
  }
}

// A new publisher's media starts a segment at its first key packet, marked for the players; once
// the marked segment has left the window the playlist counts it in its discontinuity sequence.
TEST_F(HlsMakerTest, ANewPublisherStartsAMarkedSegment) {
  RecordingMaker m(false);
  m.markDiscontinuity();  // before anything: the stream's start is no break
  m.unit(0, true, 'a');
  m.unit(5000, true, 'b');
  m.markDiscontinuity();
  m.unit(6000, false, 'c');  // not a key packet: stays in the open segment
  m.unit(6040, true, 'd');   // cuts although the duration has not run out
  m.unit(11040, true, 'e');
  EXPECT_EQ(m.files["1.ts"], "bbcc");
  EXPECT_EQ(m.files["2.ts"], "dd");
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:5.000,\ncam1/0.ts\n#EXTINF:1.040,\ncam1/1.ts\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:5.000,\ncam1/2.ts\n");
  for (long ms : {16040L, 21040L, 26040L}) m.unit(ms, true);
  EXPECT_EQ(m.discontinuitySequence(), 1);
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:3\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXTINF:5.000,\ncam1/3.ts\n"
            "#EXTINF:5.000,\ncam1/4.ts\n#EXTINF:5.000,\ncam1/5.ts\n");
}

// A file stays on disk until the last live playlist that named it, fetched just before the next
// one replaced it, could have been played to its end plus one target duration, whatever the cache
// and however the wall clock runs against the media (a publisher sending faster than real time, a
// stalled process); the cache still bounds what stays once that time has passed.
TEST_F(HlsMakerTest, AListedFileStaysForThePlaylistLengthPlusATargetDuration) {
  struct Listing {
    int64_t at;
    int64_t span;
    std::vector<std::string> names;
  };
  for (uint32_t cache : {0u, 1u, 2u, 4u, 8u}) {
    for (int64_t wall_per_segment : {0, 1250, 5000, 20000}) {
      for (bool mp4 : {false, true}) {
        RTMPConfig::mHlsLiveCache = cache;
        RecordingMaker m(false);
        std::vector<Listing> listings;
        std::set<std::string> deleted;
        size_t most_listed = 0;
        int64_t ms = 100;
        for (int n = 0; n < 40; ++n) {
          const int64_t duration = 2000 + (n * 1777) % 6000;  // uneven segments
          if (mp4) {
            m.m4s_data("", 0, long(duration), true);
          } else {
            m.unit(long(ms), true);
          }
          ms += duration;
          for (const std::string& e : m.take_events()) {
            if (e == "live") {
              Listing l{m.wall, 0, {}};
              std::istringstream text(m.live_text);
              std::string line;
              while (std::getline(text, line)) {
                if (line.rfind("#EXTINF:", 0) == 0)
                  l.span += int64_t(std::stod(line.substr(8)) * 1000 + 0.5);
                else if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0)
                  l.span += std::stoll(line.substr(22)) * 1000;
                else if (line.rfind("cam1/", 0) == 0)
                  l.names.push_back(line.substr(5, line.find('.') - 5));
              }
              most_listed = std::max(most_listed, l.names.size());
              listings.push_back(l);
            } else if (e.rfind("del ", 0) == 0) {
              const std::string k = e.substr(4);
              deleted.insert(k);
              // The last listing that named the file was served until the next one replaced
              // it: a player that fetched it then goes on for its whole span.
              for (auto it = listings.rbegin(); it != listings.rend(); ++it) {
                if (std::find(it->names.begin(), it->names.end(), k) == it->names.end()) continue;
                ASSERT_NE(it, listings.rbegin()) << "file " << k << " is still listed";
                EXPECT_GE(m.wall, std::prev(it)->at + it->span)
                    << "file " << k << " cache " << cache << " wall/segment " << wall_per_segment;
                break;
              }
            }
          }
          m.wall += wall_per_segment;
        }
        const size_t on_disk = size_t(m.counter()) - deleted.size();
        if (wall_per_segment == 0) {
          EXPECT_TRUE(deleted.empty()) << cache;  // the playlists never ran out
        } else if (wall_per_segment >= 5000) {
          // About as fast as the media or slower: the playlist length decides, then the cache.
          // The playlist lists more than S = 3 entries while three of these uneven segments
          // fall short of three target durations, so its longest listing is the bound.
          EXPECT_LE(on_disk, most_listed + 1 + 6 + std::max(cache, 2u))
              << cache << " " << wall_per_segment;
        }
      }
    }
  }
}

TEST_F(HlsMakerTest, LivePlaylistTextFromTheFirstClosedSegment) {
  RecordingMaker m(false);
  // Cuts at 40, 5045, 11045, 21445 and 26445: durations 5005, 6000, 10400, 5000.
  m.unit(40, true);
  EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "live"), 0);  // nothing closed yet
  m.unit(5045, true);
  // A player that comes early starts at once, not when the window (S = 3) is full.
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:5.005,\ncam1/0.ts\n");
  m.unit(11045, true);
  m.unit(21445, true);
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:10\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:5.005,\ncam1/0.ts\n#EXTINF:6.000,\ncam1/1.ts\n"
            "#EXTINF:10.400,\ncam1/2.ts\n");
  m.unit(26445, true);
  // Past the S = 3 entries the list goes on until it covers three target durations: the last
  // three hold 21.4 s, short of three target durations, so the first stays listed.
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:10\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:5.005,\ncam1/0.ts\n#EXTINF:6.000,\ncam1/1.ts\n"
            "#EXTINF:10.400,\ncam1/2.ts\n#EXTINF:5.000,\ncam1/3.ts\n");
  // The end form lists everything and closes the list; no VOD text in live mode.
  EXPECT_EQ(m.liveTsText(true).substr(m.liveTsText(true).size() - 15), "#EXT-X-ENDLIST\n");
  EXPECT_EQ(std::count(m.events.begin(), m.events.end(), "vod"), 0);
}

// A player keeps three target durations behind the live edge; a live list shorter than that
// makes it start at the list's first segment and seek over the gap before a B-frame stream's
// first picture. The list keeps entries past the configured count until the entries after its
// first cover three target durations (the configured count stays the least, and a bound keeps
// a pathological mix of durations from growing it without end).
TEST_F(HlsMakerTest, LivePlaylistCoversThreeTargetDurations) {
  struct Case {
    const char* what;
    uint32_t segments;               // hlssegment
    uint32_t seconds;                // hlsduration
    bool mp4;                        // fMP4 calls with these durations, else TS cuts
    std::vector<int64_t> durations;  // closed segments, in order
    size_t listed;                   // entries listed at the end
  };
  const std::vector<int64_t> clip(12, 6006);  // 30 fps, key frame every 2 s, cut after 5 s
  std::vector<int64_t> mixed(8, 2000);
  mixed.push_back(10400);
  for (int i = 0; i < 10; ++i) mixed.push_back(2000);
  std::vector<int64_t> long_then_tiny{100000};
  for (int i = 0; i < 200; ++i) long_then_tiny.push_back(10);
  const Case cases[] = {
      {"30 fps clip, defaults: 3 x 6 s under a 7 s target is short", 3, 5, false, clip, 4},
      {"30 fps clip as fMP4", 3, 5, true, clip, 4},
      {"exact 5 s segments already cover 15 s", 3, 5, false, std::vector<int64_t>(9, 5000), 3},
      {"a larger configured count is kept", 6, 5, false, clip, 6},
      {"one-segment window of 2 s segments", 1, 2, false, std::vector<int64_t>(8, 2000), 3},
      // Three 2 s entries, then the 10.4 s one raises the target to 11: the list grows until
      // the entries after its first hold 33 s (2 + 10.4 + 10 x 2 = 32.4 s is still short).
      {"a long segment raises the target", 3, 2, true, mixed, 13},
      {"bounded however the durations mix", 3, 1, true, long_then_tiny, 3 + 64},
  };
  for (const Case& c : cases) {
    RTMPConfig::resetDefaults();
    RTMPConfig::mHlsSegment = c.segments;
    RTMPConfig::mHlsDuration = c.seconds;
    RecordingMaker m(false);
    int64_t ms = 0;
    if (!c.mp4) m.unit(long(ms), true);
    std::string front;
    for (int64_t d : c.durations) {
      if (c.mp4) {
        m.m4s_data("", 0, long(d), true);
      } else {
        ms += d;
        m.unit(long(ms), true);
      }
      const std::vector<hlsSegment>& list = m.liveList();
      ASSERT_FALSE(list.empty()) << c.what;
      // An entry leaves only while the ones after it still cover three target durations (or
      // the bound is reached).
      if (list.front().name != front && !front.empty() && list.size() < c.segments + 64u) {
        int64_t rest = 0;
        int64_t rest_longest = 0;
        for (const hlsSegment& s : list) {
          rest += s.duration;
          rest_longest = std::max(rest_longest, s.duration);
        }
        EXPECT_GE(rest, 3 * ((rest_longest + 999) / 1000) * 1000) << c.what << " " << m.counter();
      }
      // And it does leave once they do: the list is no longer than that needs.
      if (list.size() > c.segments && list.size() < c.segments + 64u) {
        int64_t rest = 0;
        int64_t rest_longest = 0;
        for (size_t i = 1; i < list.size(); ++i) {
          rest += list[i].duration;
          rest_longest = std::max(rest_longest, list[i].duration);
        }
        EXPECT_LT(rest, 3 * ((rest_longest + 999) / 1000) * 1000) << c.what << " " << m.counter();
      }
      EXPECT_LE(list.size(), c.segments + 64u) << c.what;
      front = list.front().name;
    }
    EXPECT_EQ(m.liveList().size(), c.listed) << c.what;
    // The playlist text lists the same entries.
    const std::string text = m.liveTsText(false);
    EXPECT_EQ(size_t(std::count(text.begin(), text.end(), '\n')), 5 + 2 * c.listed) << c.what;
  }
}

TEST_F(HlsMakerTest, OneSegmentWindowIsWrittenAtTheSecondCut) {
  RTMPConfig::mHlsSegment = 1;
  RTMPConfig::mHlsDuration = 2;
  RecordingMaker m(false);
  m.unit(100, true);
  EXPECT_TRUE(m.live_text.empty());
  m.unit(2100, true);
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:2\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.000,\ncam1/0.ts\n");
}

TEST_F(HlsMakerTest, TargetDurationRoundsToTheNearestAndMediaSequenceIsTheFirstEntrysNumber) {
  RecordingMaker m(true);
  std::vector<hlsSegment> list;
  EXPECT_EQ(m.vodTsText(list, ""),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:0\n"
            "#EXT-X-MEDIA-SEQUENCE:-1\n#EXT-X-ENDLIST\n");
  list.push_back({true, 5000, "12.ts", false, 0, 12, 12});
  list.push_back({true, 5001, "13.ts", false, 0, 13, 13});
  // 5.001 s rounds to 5: the rule each #EXTINF is held to.
  EXPECT_EQ(m.vodTsText(list, ""),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:12\n#EXTINF:5.000,\ncam1/12.ts\n#EXTINF:5.001,\ncam1/13.ts\n"
            "#EXT-X-ENDLIST\n");
  // Backup entries are percent-encoded, the hyphens of the date and time included.
  EXPECT_EQ(m.vodTsText(list, "2024-05-01/13-20-05"),
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:5\n"
            "#EXT-X-MEDIA-SEQUENCE:12\n#EXTINF:5.000,\ncam1/2024%2D05%2D01/13%2D20%2D05/12.ts\n"
            "#EXTINF:5.001,\ncam1/2024%2D05%2D01/13%2D20%2D05/13.ts\n#EXT-X-ENDLIST\n");
  // The number is the entry's own media sequence number, whatever its name says.
  std::vector<hlsSegment> odd{{true, 1000, "ab", false, 0, 3, 7},
                              {true, 1000, "5.m4s", false, 0, 5, 8}};
  EXPECT_NE(m.vodTsText(odd, "").find("#EXT-X-MEDIA-SEQUENCE:7\n"), std::string::npos);
}

// The live list's target duration, as every playlist written says it, over a run of segments
// (their durations in ms): the nearest whole second of the longest one listed so far, at least 1,
// never going down while the list lives, also once that segment has left the window.
TEST_F(HlsMakerTest, LiveTargetDurationFollowsTheRoundingRuleAndNeverGoesDown) {
  struct Row {
    const char* name;
    std::vector<int64_t> durations;
    std::vector<int64_t> targets;  // of the live playlists written, one per segment listed
  };
  const Row rows[] = {
      {"a steady key-frame interval of 6.001 s keeps 6", {6001, 6001, 6000, 6001}, {6, 6, 6, 6}},
      {"half a second rounds up", {2400, 2500, 2400}, {2, 3, 3}},
      {"a long one gone from the window still counts",
       {6000, 9000, 4000, 4000, 4000, 4000},
       {6, 9, 9, 9, 9, 9}},
      {"short ones round down", {1000, 1400, 1499}, {1, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RTMPConfig::mHlsDuration = 1;
    RTMPConfig::mHlsSegment = 2;
    RecordingMaker m(false);
    int64_t t = 0;
    m.unit(t, true);
    for (int64_t d : row.durations) {
      t += d;
      m.unit(t, true);  // cuts the segment before it
    }
    std::vector<int64_t> targets;
    for (const std::string& text : m.live_texts) {
      const size_t at = text.find("#EXT-X-TARGETDURATION:");
      ASSERT_NE(at, std::string::npos);
      targets.push_back(std::stoll(text.substr(at + 22)));
      // Every entry of the list keeps to it.
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 8, "#EXTINF:") == 0) {
          EXPECT_LE(std::llround(std::stod(line.substr(8))), targets.back()) << line;
        }
      }
    }
    EXPECT_EQ(targets, row.targets);
    EXPECT_EQ(m.targetDuration(), row.targets.back());
  }
}

// A list that goes on from an earlier one's numbers (a publisher after the hold, or after a
// restart): its files and media sequence numbers start there, its first segment is a break, and
// once that one has left the window the discontinuity sequence counts it.
TEST_F(HlsMakerTest, AListThatContinuesAnEarlierOnesNumbersStartsThereMarked) {
  RTMPConfig::mHlsDuration = 1;
  RTMPConfig::mHlsSegment = 2;
  for (bool mp4 : {false, true}) {
    SCOPED_TRACE(mp4 ? "fMP4" : "TS");
    RecordingMaker m(false);
    m.continueNumbers(17);
    if (mp4) {
      for (int i = 0; i < 5; ++i) m.m4s_data("s", 1, 1000, true);
    } else {
      for (int i = 0; i <= 5; ++i) m.unit(i * 1000, true);
    }
    ASSERT_FALSE(m.live_texts.empty());
    const std::string& first = m.live_texts.front();
    const std::string ext = mp4 ? ".m4s" : ".ts";
    EXPECT_NE(first.find("#EXT-X-MEDIA-SEQUENCE:17\n"), std::string::npos) << first;
    EXPECT_NE(first.find("#EXT-X-DISCONTINUITY\n#EXTINF:1.000,\ncam1/17" + ext), std::string::npos)
        << first;
    EXPECT_EQ(m.live_text.find("cam1/0" + ext), std::string::npos);
    EXPECT_NE(m.live_text.find("#EXT-X-DISCONTINUITY-SEQUENCE:1\n"), std::string::npos)
        << m.live_text;
    EXPECT_EQ(m.live_text.find("#EXT-X-DISCONTINUITY\n"), std::string::npos) << m.live_text;
    // Once a segment has opened, the numbers are the list's own.
    const int64_t counter = m.counter();
    m.continueNumbers(1000);
    EXPECT_EQ(m.counter(), counter);
  }
}

TEST_F(HlsMakerTest, Mp4PlaylistForms) {
  RTMPConfig::mHlsSegment = 1;
  RecordingMaker m(false, "s");
  m.m4s_data("", 0, 4000, true);
  EXPECT_EQ(m.liveMp4Text(false),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"s/init.mp4\"\n#EXTINF:4.000,\ns/0.m4s\n");
  std::vector<hlsSegment> list{{true, 4000, "0.m4s"}};
  EXPECT_EQ(m.vodMp4Text(list, "2024-05-01/01-02-03"),
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-ALLOW-CACHE:YES\n#EXT-X-TARGETDURATION:4\n"
            "#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-MAP:URI=\"s/2024%2D05%2D01/01%2D02%2D03/init.mp4\"\n"
            "#EXTINF:4.000,\ns/2024%2D05%2D01/01%2D02%2D03/0.m4s\n#EXT-X-ENDLIST\n");
}

// Each fMP4 call is a whole segment: it gets its own file and is listed at once with its own
// duration, so the newest segment is in the playlist as soon as it is written.
TEST_F(HlsMakerTest, Mp4SegmentsAreListedWithTheirOwnDurations) {
  RTMPConfig::mVodDuration = 1;
  RecordingMaker m(true, "s");
  m.m4s_data("A", 1, 4000, true);
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 0", "live", "vod"}));
  m.m4s_data("BB", 2, 4500, true);
  m.fail_open.insert(2);
  m.m4s_data("lost", 4, 4200, true);  // no file: never listed, and the next one is a break
  m.m4s_data("CCC", 3, 5001, true);
  EXPECT_EQ(m.files["0.m4s"], "A");
  EXPECT_EQ(m.files["1.m4s"], "BB");
  EXPECT_EQ(m.files["3.m4s"], "CCC");
  EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"0.m4s", "1.m4s", "3.m4s"}));
  EXPECT_EQ(m.durations(m.vodList()), (std::vector<int64_t>{4000, 4500, 5001}));
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n"
            "#EXT-X-MAP:URI=\"s/init.mp4\"\n#EXTINF:4.000,\ns/0.m4s\n#EXTINF:4.500,\ns/1.m4s\n"
            "#EXT-X-DISCONTINUITY\n#EXTINF:5.001,\ns/3.m4s\n");
  EXPECT_NE(m.vod_text.find("#EXT-X-MAP:URI=\"s/init.mp4\"\n#EXTINF:4.000,\ns/0.m4s\n"),
            std::string::npos);
  // Nothing stays open for a final backup to pick up.
  EXPECT_FALSE(m.closeOpenSegment());
  m.take_events();
  m.wall += 60001;
  m.m4s_data("D", 1, 4000, true);
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 4", "live", "vod", "backup"}));
}

// In live mode the files behind the window go as in the TS form: with S = 3 and L = 4 listing
// file N deletes file N + 1 - 7.
TEST_F(HlsMakerTest, Mp4LiveWindowDeletesOldFiles) {
  RecordingMaker m(false, "s");
  // The wall clock as fast as the media: file 0, last listed as the third segment came and
  // replaced as the fourth came, goes with the eighth: 3 s plus the 1 s target after that.
  for (int i = 0; i < 8; ++i) {
    m.m4s_data("x", 1, 1000, true);
    m.wall += 1000;
  }
  const std::vector<std::string> e = m.take_events();
  EXPECT_EQ(std::count(e.begin(), e.end(), "del 0"), 1);
  EXPECT_EQ(std::count_if(e.begin(), e.end(),
                          [](const std::string& x) { return x.rfind("del", 0) == 0; }),
            1);
  EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"5.m4s", "6.m4s", "7.m4s"}));
}

TEST_F(HlsMakerTest, VodModeListsEverySegmentAndBacksUpAfterThePeriod) {
  RTMPConfig::mVodDuration = 1;
  RecordingMaker m(true);
  m.unit(100, true);
  m.unit(5100, true);
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 0", "open 1", "live", "vod"}));
  EXPECT_NE(m.vod_text.find("cam1/0.ts\n#EXT-X-ENDLIST\n"), std::string::npos);
  m.wall += 60000;  // exactly the period: not yet
  m.unit(10100, true);
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 2", "live", "vod"}));
  m.wall += 1;
  m.unit(15100, true);
  EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 3", "live", "vod", "backup"}));
  EXPECT_TRUE(m.vodList().empty());
  // The period starts again at the backup; no file is deleted by number in VOD mode.
  m.wall += 60000;
  for (int i = 4; i < 12; ++i) m.unit(100 + i * 5000, true);
  for (const auto& e : m.take_events()) EXPECT_NE(e.substr(0, 3), "del");
  EXPECT_EQ(m.names(m.vodList()), (std::vector<std::string>{"3.ts", "4.ts", "5.ts", "6.ts", "7.ts",
                                                            "8.ts", "9.ts", "10.ts"}));
}

TEST_F(HlsMakerTest, ClockGoingBackRestartsTheSegmentClock) {
  RecordingMaker m(false);
  m.unit(100, true);
  m.unit(5100, true);  // 0.ts closed, 1.ts open since 5100
  m.unit(7100, false);
  // The publisher comes back with its clock at 0: 1.ts already holds 2000 ms, so it is cut
  // 3000 ms into the new clock, not when the new clock passes 10100.
  m.unit(0, false);
  m.unit(1000, true);
  m.unit(2999, true);
  EXPECT_EQ(m.counter(), 2);
  m.unit(3000, true);
  EXPECT_EQ(m.counter(), 3);
  EXPECT_EQ(m.durations(m.liveList()), (std::vector<int64_t>{5000, 5000}));
  // A small step back (audio slightly older than the cut) is jitter, not a restart.
  m.unit(2950, false);
  m.unit(7999, true);
  EXPECT_EQ(m.counter(), 3);
  m.unit(8000, true);
  EXPECT_EQ(m.counter(), 4);
  EXPECT_EQ(m.durations(m.liveList()), (std::vector<int64_t>{5000, 5000, 5000}));
}

TEST_F(HlsMakerTest, CutDueTellsWhereAKeyPacketWouldCutWithoutCutting) {
  RecordingMaker m(false);
  EXPECT_TRUE(m.cutDue(40));  // nothing open yet: any key packet starts a segment
  EXPECT_TRUE(m.take_events().empty());
  m.unit(10000, true);
  EXPECT_FALSE(m.cutDue(14999));
  EXPECT_TRUE(m.cutDue(15000));
  EXPECT_EQ(m.counter(), 1);  // asking changes nothing
  m.unit(13000, false);
  // A clock started anew: the open segment already holds 3000 ms of the old one.
  EXPECT_FALSE(m.cutDue(0));
  m.unit(0, false);
  EXPECT_FALSE(m.cutDue(1999));
  EXPECT_TRUE(m.cutDue(2000));
  // What it says is what the cut rule does.
  for (long ms : {1000L, 1999L, 2000L, 2500L, 6999L, 7000L}) {
    const bool due = m.cutDue(ms);
    const int64_t before = m.counter();
    m.unit(ms, true);
    EXPECT_EQ(m.counter() - before, due ? 1 : 0) << ms;
  }
  EXPECT_EQ(m.counter(), 3);
}

TEST_F(HlsMakerTest, SegmentThatCouldNotBeOpenedIsNeverListed) {
  RTMPConfig::mHlsSegment = 2;
  RecordingMaker m(true);
  m.fail_open = {1};
  m.unit(100, true, 'a');
  m.unit(5100, true, 'b');  // 1.ts fails: its packets go nowhere
  m.unit(6100, true, 'c');  // retried at the next key unit
  EXPECT_EQ(m.take_events(),
            (std::vector<std::string>{"open 0", "open 1", "live", "vod", "open 2"}));
  m.unit(11100, true, 'd');
  EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"0.ts", "2.ts"}));
  EXPECT_EQ(m.names(m.vodList()), (std::vector<std::string>{"0.ts", "2.ts"}));
  EXPECT_EQ(m.vod_text.find("1.ts"), std::string::npos);
  EXPECT_EQ(m.files.count("1.ts"), 0u);
}

TEST_F(HlsMakerTest, OpenSegmentClosesForTheFinalBackup) {
  RecordingMaker m(true);
  EXPECT_FALSE(m.closeOpenSegment());
  m.unit(100, true);
  m.unit(5100, true);
  m.unit(6300, false);
  EXPECT_TRUE(m.closeOpenSegment());
  EXPECT_EQ(m.names(m.vodList()), (std::vector<std::string>{"0.ts", "1.ts"}));
  EXPECT_EQ(m.durations(m.vodList()), (std::vector<int64_t>{5000, 1200}));
  EXPECT_FALSE(m.closeOpenSegment());
}

// The stream's end lists the open segment as a cut would, live playlist and VOD list alike, lasting
// to the end the packager names (its last frame's end) or, without one, to its last packet; a
// returning publisher's first key packet opens the next segment, and the list says it has ended
// only when asked (no one will continue it).
TEST_F(HlsMakerTest, StreamEndListsTheOpenSegmentEverywhere) {
  const struct {
    const char* name;
    int64_t end;       // what the packager names: 0 none
    int64_t duration;  // of the segment open since 5000, its last packet at 6300
  } cases[] = {
      {"to its last frame's end", 6333, 1333},
      {"no end named", 0, 1300},
      {"an end before its last packet", 4000, 1300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingMaker m(true);
    EXPECT_FALSE(m.endTs(c.end));  // nothing open yet
    m.unit(0, true);
    m.unit(5000, true);
    m.unit(6300, false);
    m.take_events();
    EXPECT_TRUE(m.endTs(c.end));
    EXPECT_EQ(m.take_events(), (std::vector<std::string>{"live", "vod"}));
    EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"0.ts", "1.ts"}));
    EXPECT_EQ(m.durations(m.liveList()), (std::vector<int64_t>{5000, c.duration}));
    EXPECT_EQ(m.durations(m.vodList()), (std::vector<int64_t>{5000, c.duration}));
    EXPECT_EQ(m.live_text.find("#EXT-X-ENDLIST"), std::string::npos);
    EXPECT_FALSE(m.endTs(c.end));
    EXPECT_TRUE(m.take_events().empty());
    // Packets before the next key packet have no segment; that one opens the next.
    m.unit(8000, false);
    m.unit(9000, true);
    EXPECT_EQ(m.take_events(), (std::vector<std::string>{"open 2"}));
    EXPECT_TRUE(m.endTs(9040));
    EXPECT_EQ(m.durations(m.liveList()), (std::vector<int64_t>{5000, c.duration, 40}));
    EXPECT_FALSE(m.liveList().back().discontinuity);
    m.endLive(false);
    EXPECT_EQ(m.live_text.substr(m.live_text.size() - 25), "cam1/2.ts\n#EXT-X-ENDLIST\n");
  }
}

TEST_F(HlsMakerTest, YoungLiveListNamesWhereItsFirstEntryIsPresented) {
  // (first segment's lead in ms, the start line a list carries where a player holding itself
  // three target durations behind its end would start inside that lead: a list shorter than
  // that, or just as long). The later segments lead by other amounts: only the first listed
  // entry's counts.
  const struct {
    int64_t lead;
    const char* start;
  } cases[] = {
      {67, "#EXT-X-START:TIME-OFFSET=0.067,PRECISE=YES\n"},  // two B-frames at 30 fps
      {23, "#EXT-X-START:TIME-OFFSET=0.023,PRECISE=YES\n"},  // audio an AAC frame late
      {1234, "#EXT-X-START:TIME-OFFSET=1.234,PRECISE=YES\n"},
      {0, ""},  // audio only, or no reordering: the entry starts where it is presented
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lead);
    RTMPConfig::mHlsSegment = 2;
    RTMPConfig::mHlsDuration = 2;
    RecordingMaker m(false);
    m.unit(0, true);
    m.setOpenSegmentLead(c.lead);
    int young_lists = 0;
    for (int n = 1; n <= 8; ++n) {
      m.unit(2000 * n, true);
      m.setOpenSegmentLead(40 + n);
      const std::string& text = m.live_text;
      ASSERT_FALSE(text.empty()) << n;
      int64_t span = 0;
      for (const hlsSegment& s : m.liveList()) span += s.duration;
      const hlsSegment& first = m.liveList().front();
      if (first.name == "0.ts" && span < 3 * 2000) {
        ++young_lists;
        EXPECT_NE(
            text.find("#EXT-X-MEDIA-SEQUENCE:0\n" + std::string(c.start) + "#EXTINF:2.000,\n"),
            std::string::npos)
            << text;
      } else if (span - 3 * 2000 < first.lead) {
        // Just three target durations long: the player starts at the first entry's beginning.
        char line[80];
        std::snprintf(line, sizeof line, "#EXT-X-START:TIME-OFFSET=%lld.%03lld,PRECISE=YES\n",
                      (long long)(first.lead / 1000), (long long)(first.lead % 1000));
        EXPECT_NE(text.find(line), std::string::npos) << text;
      } else {
        EXPECT_EQ(text.find("#EXT-X-START"), std::string::npos) << text;
      }
      // The lead stays with the segment it was learnt for.
      for (const hlsSegment& s : m.liveList())
        EXPECT_EQ(s.lead, s.name == "0.ts" ? c.lead : 40 + std::stoll(s.name)) << s.name;
    }
    EXPECT_EQ(young_lists, 2);
  }
}

// Where a player holding itself three target durations behind the end starts: on an entry's
// beginning (a young list, or entries of whole target durations), inside the lead of a B-frame
// entry, the list names where that entry is presented; anywhere else it names nothing.
TEST(HlsStartLine, NamedWhereThePlayersStartFallsInsideAnEntrysLead) {
  struct Row {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> entries;  // duration, lead (ms)
    const char* start;
  };
  const Row rows[] = {
      {"young", {{2000, 67}}, "#EXT-X-START:TIME-OFFSET=0.067,PRECISE=YES\n"},
      {"whole targets: the second entry's beginning",
       {{6000, 67}, {6000, 80}, {6000, 67}, {6000, 67}},
       "#EXT-X-START:TIME-OFFSET=6.080,PRECISE=YES\n"},
      {"past the lead", {{6033, 67}, {6033, 67}, {6033, 67}, {6033, 67}}, ""},
      {"no reordering", {{6000, 0}, {6000, 0}, {6000, 0}, {6000, 0}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<hlsSegment> list;
    int64_t n = 0;
    for (const auto& [duration, lead] : row.entries) {
      hlsSegment seg{true, duration, std::to_string(n) + ".ts"};
      seg.lead = lead;
      seg.number = seg.sequence = n++;
      list.push_back(seg);
    }
    const std::string text = HlsMaker::liveText(false, false, "cam1", list, 0, 0);
    const size_t at = text.find("#EXT-X-START");
    EXPECT_EQ(
        at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) + 1 - at),
        row.start)
        << text;
  }
}

// ---- what the lists name is on disk

// (media sequence number, file) of every entry of a live playlist text.
std::vector<std::pair<int64_t, std::string>> numbered(const std::string& text) {
  std::vector<std::pair<int64_t, std::string>> out;
  std::istringstream lines(text);
  int64_t seq = -1;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) seq = std::stoll(line.substr(22));
    if (!line.empty() && line[0] != '#') out.emplace_back(seq++, line.substr(line.find('/') + 1));
  }
  return out;
}

// A closed segment is listed only once the store says its file is whole, in the order the
// segments closed; one that is not whole is never listed, and the next one listed carries the
// break. A player reading successive playlists finds every file at the one media sequence number
// it was first listed with, whatever was lost before it, and the discontinuity sequence counts
// every marked entry that left the window.
TEST_F(HlsMakerTest, OnlyWholeSegmentsAreListedAndNoNumberEverMoves) {
  struct Row {
    const char* what;
    bool mp4;
    std::set<int64_t> lost;           // segments whose files are not whole
    std::set<int> held_at;            // the writer's answers wait while these segments close
    std::vector<std::string> listed;  // at the end
    std::vector<bool> breaks;         // of those entries
  };
  const std::vector<Row> rows = {
      {"nothing lost", false, {}, {}, {"7.ts", "8.ts", "9.ts"}, {false, false, false}},
      {"two lost in a row", false, {5, 6}, {}, {"7.ts", "8.ts", "9.ts"}, {true, false, false}},
      {"one lost among listed ones",
       false,
       {8},
       {},
       {"6.ts", "7.ts", "9.ts"},
       {false, false, true}},
      {"the first segment lost: no break before the first listed",
       false,
       {0},
       {},
       {"7.ts", "8.ts", "9.ts"},
       {false, false, false}},
      {"answers that come late",
       false,
       {4},
       {2, 3, 4, 5, 7, 8},
       {"7.ts", "8.ts", "9.ts"},
       {false, false, false}},
      {"fMP4", true, {3, 8}, {5, 6}, {"7.m4s", "9.m4s", "10.m4s"}, {false, true, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RTMPConfig::mHlsDuration = 1;
    RecordingMaker m(false);
    m.fail_close = row.lost;
    std::map<std::string, int64_t> first_seen;  // file -> its media sequence number
    std::set<std::string> ever_listed;
    int64_t last_dseq = 0;
    auto check = [&] {
      for (const std::string& text : m.live_texts) {
        const auto entries = numbered(text);
        for (const auto& [seq, name] : entries) {
          EXPECT_EQ(row.lost.count(std::stoll(name)), 0u) << name << " listed:\n" << text;
          auto [it, fresh] = first_seen.emplace(name, seq);
          EXPECT_EQ(it->second, seq) << name << " moved:\n" << text;
          ever_listed.insert(name);
        }
        for (size_t i = 1; i < entries.size(); ++i)
          EXPECT_EQ(entries[i].first, entries[i - 1].first + 1);
      }
      m.live_texts.clear();
      EXPECT_GE(m.discontinuitySequence(), last_dseq);
      last_dseq = m.discontinuitySequence();
    };
    for (int n = 0; n <= 10; ++n) {
      m.hold = row.held_at.count(n) > 0;
      if (row.mp4) {
        m.m4s_data("x", 1, 1000, true);
      } else {
        m.unit(100 + n * 1000, true);
      }
      if (!m.hold) m.answer();
      check();
    }
    m.hold = false;
    m.answer();
    check();
    EXPECT_EQ(m.names(m.liveList()), row.listed);
    std::vector<bool> breaks;
    for (const hlsSegment& seg : m.liveList()) breaks.push_back(seg.discontinuity);
    EXPECT_EQ(breaks, row.breaks);
    // Every whole segment was listed, none that was lost.
    const int closed = row.mp4 ? 11 : 10;
    EXPECT_EQ(ever_listed.size() + row.lost.size(), size_t(closed));
    // Each listed segment took the next number: the numbers of the lists are dense.
    EXPECT_EQ(first_seen.size(), ever_listed.size());
    // The marked entries that left the window are counted.
    int64_t left_marked = 0;
    for (int64_t n : row.lost)
      if (n > 0 && n + 1 < m.liveList().front().number && !row.lost.count(n + 1)) ++left_marked;
    EXPECT_EQ(m.discontinuitySequence(), left_marked);
  }
}

// While the answers wait nothing is listed: a playlist never names a segment whose file the
// writer has not finished, and the stream's end waits for its last one too.
TEST_F(HlsMakerTest, NothingIsListedBeforeTheWriterAnswers) {
  RecordingMaker m(true);
  m.hold = true;
  m.unit(0, true);
  m.unit(5000, true);
  m.unit(10000, true);
  EXPECT_TRUE(m.endTs(12000));
  EXPECT_TRUE(m.liveList().empty());
  EXPECT_TRUE(m.vodList().empty());
  EXPECT_TRUE(m.live_text.empty());
  EXPECT_FALSE(m.settled());
  m.hold = false;
  m.answer();
  EXPECT_TRUE(m.settled());
  EXPECT_EQ(m.names(m.vodList()), (std::vector<std::string>{"0.ts", "1.ts", "2.ts"}));
  EXPECT_EQ(m.durations(m.liveList()), (std::vector<int64_t>{5000, 5000, 2000}));
}

// A live playlist that could not be written leaves the one before it on disk: the files that one
// names stay until a playlist not naming them is on disk, and then for its length plus a target
// duration, however many segments came meanwhile.
TEST_F(HlsMakerTest, RetentionCountsFromTheLastPlaylistOnDisk) {
  RTMPConfig::mHlsDuration = 1;
  RTMPConfig::mHlsLiveCache = 0;
  RecordingMaker m(false);
  std::set<int64_t> deleted;
  auto step = [&](int n) {
    m.unit(100 + n * 1000, true);
    for (const std::string& e : m.take_events())
      if (e.rfind("del ", 0) == 0) deleted.insert(std::stoll(e.substr(4)));
    m.wall += 1000;
  };
  for (int n = 0; n <= 8; ++n) step(n);
  const std::string on_disk = m.live_text;
  std::set<int64_t> named;
  for (const auto& [seq, name] : numbered(on_disk)) named.insert(std::stoll(name));
  m.fail_live = true;
  for (int n = 9; n <= 30; ++n) {
    step(n);
    for (int64_t k : named) EXPECT_EQ(deleted.count(k), 0u) << k << " named by " << on_disk;
  }
  // Deletions by count go on for files no playlist on disk names.
  EXPECT_FALSE(deleted.empty());
  EXPECT_LT(*deleted.rbegin(), *named.begin());
  // Written again: the files it named may go once it has been played out from now.
  m.fail_live = false;
  const int64_t written_at = m.wall;
  step(31);
  const int64_t span = 3000 + 1000;  // three 1 s entries and the 1 s target
  while (m.wall < written_at + span) {
    for (int64_t k : named) EXPECT_EQ(deleted.count(k), 0u) << k;
    step(int((m.wall - 1000000) / 1000) + 32);
  }
  for (int i = 0; i < 3; ++i) step(100 + i);
  for (int64_t k : named) EXPECT_EQ(deleted.count(k), 1u) << k;
}

// The stream's directory went: whatever the lists named went with it. The entries leave the
// lists (a marked one counts in the discontinuity sequence as it would leaving the window), the
// VOD list's are told to the store, and the next segment listed is a break that keeps counting
// the numbers on. The answer comes in order: a segment closed before the check is listed before
// the lists are forgotten, one after it stays.
TEST_F(HlsMakerTest, ADirectoryThatWentTakesTheListedEntriesWithIt) {
  struct GoneStore : RecordingMaker {
    using RecordingMaker::RecordingMaker;
    std::vector<size_t> gone;
    void onListsGone(size_t vod_entries) override { gone.push_back(vod_entries); }
  };
  RTMPConfig::mHlsDuration = 1;
  GoneStore m(true);
  m.unit(0, true);
  m.unit(1000, true);
  m.markDiscontinuity();
  m.unit(1500, true);  // 2.ts is marked
  m.unit(2500, true);
  EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"0.ts", "1.ts", "2.ts"}));
  m.hold = true;
  m.unit(3500, true);  // 3.ts closes, its answer waits
  const uint64_t check = m.expectDirectoryCheck();
  m.unit(4500, true);  // 4.ts closes after the check
  m.directoryChecked(check, true);
  EXPECT_EQ(m.liveList().size(), 3u) << "taken in only after 3.ts's answer";
  m.hold = false;
  m.answer();
  EXPECT_EQ(m.gone, (std::vector<size_t>{4}));
  EXPECT_EQ(m.discontinuitySequence(), 1);
  EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"4.ts"}));
  EXPECT_EQ(m.names(m.vodList()), (std::vector<std::string>{"4.ts"}));
  EXPECT_TRUE(m.liveList().front().discontinuity);
  EXPECT_EQ(m.live_text,
            "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-ALLOW-CACHE:NO\n#EXT-X-TARGETDURATION:1\n"
            "#EXT-X-MEDIA-SEQUENCE:4\n#EXT-X-DISCONTINUITY-SEQUENCE:1\n#EXT-X-DISCONTINUITY\n"
            "#EXTINF:1.000,\ncam1/4.ts\n");
  // A check that finds the directory there changes nothing.
  m.directoryChecked(m.expectDirectoryCheck(), false);
  m.unit(5500, true);
  EXPECT_EQ(m.names(m.liveList()), (std::vector<std::string>{"4.ts", "5.ts"}));
  EXPECT_FALSE(m.liveList().back().discontinuity);
}

// A playlist names only the files on disk when it is written: the live one keeps the entries
// after its newest one that went (every entry keeps its media sequence number, and the marked
// ones left out in front are counted), the VOD one leaves out each one that went and marks the
// next one kept as a break.
TEST(HlsListedOnDisk, LiveKeepsTheTailAfterTheNewestGoneVodLeavesEachOneOut) {
  struct Row {
    const char* name;
    std::vector<int> gone;        // of the entries 10..14 (12 is marked)
    std::vector<int> live;        // the entries the live playlist names
    int64_t left_marked;          // marked entries the live one left out in front
    std::vector<int> vod;         // the entries the VOD playlist names
    std::vector<int> vod_marked;  // those of them marked
  };
  const Row rows[] = {
      {"all there", {}, {10, 11, 12, 13, 14}, 0, {10, 11, 12, 13, 14}, {12}},
      {"the oldest went", {10}, {11, 12, 13, 14}, 0, {11, 12, 13, 14}, {12}},
      {"one inside went", {11}, {12, 13, 14}, 0, {10, 12, 13, 14}, {12}},
      {"two apart went", {10, 13}, {14}, 1, {11, 12, 14}, {12, 14}},
      {"the newest went", {14}, {}, 1, {10, 11, 12, 13}, {12}},
      {"all went", {10, 11, 12, 13, 14}, {}, 1, {}, {}},
  };
  std::vector<hlsSegment> list;
  for (int n = 10; n <= 14; ++n) {
    hlsSegment seg{true, 1000, std::to_string(n) + ".ts"};
    seg.number = n;
    seg.sequence = n - 3;  // a number lost before: sequence and file number differ
    seg.discontinuity = n == 12;
    list.push_back(seg);
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const HlsMaker::OnDisk there = [&row](const hlsSegment& seg) {
      return std::find(row.gone.begin(), row.gone.end(), seg.number) == row.gone.end();
    };
    int64_t dseq = 2;
    const std::vector<hlsSegment> live = HlsMaker::liveOnDisk(list, there, dseq);
    std::vector<int> numbers;
    for (const hlsSegment& seg : live) {
      numbers.push_back(int(seg.number));
      EXPECT_EQ(seg.sequence, seg.number - 3);
      EXPECT_EQ(seg.discontinuity, seg.number == 12);
    }
    EXPECT_EQ(numbers, row.live);
    EXPECT_EQ(dseq, 2 + row.left_marked);
    const std::vector<hlsSegment> vod = HlsMaker::vodOnDisk(list, there);
    std::vector<int> kept, marked;
    for (const hlsSegment& seg : vod) {
      kept.push_back(int(seg.number));
      if (seg.discontinuity) marked.push_back(int(seg.number));
    }
    EXPECT_EQ(kept, row.vod);
    EXPECT_EQ(marked, row.vod_marked);
  }
}

}  // namespace
