// Random use of the MPD writer, as a hostile or broken publisher could drive it: random codec
// configurations, frames of any size on any set index, timestamps jumping both ways, failing
// storage, renderings and backups in between. It must never crash (run it under ASan/UBSan), never
// report a positive result, never deliver two segments of one set under the same name, and always
// render well-formed manifests.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "dash_test_support.h"
#include "mpd/dash_mpd.h"

namespace {

using dashtest::Recorder;

// Length is uniform over 0 to max inclusive, so an empty string is one possible result.
std::string random_bytes(std::mt19937& rng, size_t max) {
  std::string s(rng() % (max + 1), '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(DashMpdRandom, SurvivesRandomUse) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 rng(seed);
    Recorder rec;
    // Odd seeds drive a dynamic handle and even seeds a static one.
    int kind = seed % 2 ? kDashKindDynamic : kDashKindStatic;
    dash_mpd_t* mpd = dash_mpd_create(kind, Recorder::callback, &rec);
    ASSERT_NE(mpd, nullptr);
    mpd->clock_ms = dashtest::fixed_clock;
    // Media time fed to the writer, separate from the fixed wall clock.
    int64_t clock = 0;
    for (int op = 0; op < 1500; ++op) {
      // Out of 100: 4 add a set, 81 input a frame, 5 change the callback's result, 5 flush and 5
      // render.
      int what = static_cast<int>(rng() % 100);
      if (what < 4) {
        std::string config = random_bytes(rng, 40);
        // Half of the non-empty records get a first byte of 1, as in kAvcc, so that not every
        // random record is refused at its first byte.
        if (!config.empty() && rng() % 2) config[0] = 1;
        // Codec is 33 or 64 half the time and any byte otherwise; sizes range from -100 to 4899,
        // channels 0 to 9, rate 0 to 99999.
        int rc = rng() % 2 ? dash_mpd_add_video_adaptation_set(
                                 mpd, "v/", static_cast<uint8_t>(rng() % 2 ? 33 : rng()),
                                 static_cast<int>(rng() % 5000) - 100,
                                 static_cast<int>(rng() % 5000) - 100, config.data(), config.size())
                           : dash_mpd_add_audio_adaptation_set(
                                 mpd, "a/", static_cast<uint8_t>(rng() % 2 ? 64 : rng()),
                                 static_cast<int>(rng() % 10), 16, static_cast<int>(rng() % 100000),
                                 config.data(), config.size());
        EXPECT_TRUE(rc < 0 || rc == mpd->count - 1) << rc;
      } else if (what < 85) {
        int jump = static_cast<int>(rng() % 100);
        // 2% jump back by up to 99999, 2% forward by up to 99999, 26% stand still and 70% step 0
        // to 49.
        clock += jump < 2    ? -static_cast<int64_t>(rng() % 100000)
                 : jump < 4  ? rng() % 100000
                 : jump < 30 ? 0
                             : rng() % 50;
        std::string data = random_bytes(rng, rng() % 10 ? 300 : 3000);
        // Ranges from -1 to count, so both out-of-range indexes are tried.
        int set = static_cast<int>(rng() % (mpd->count + 2)) - 1;
        int rc =
            dash_mpd_input(mpd, set, data.data(), data.size(),
                           clock + static_cast<int64_t>(rng() % 200) - 100, clock, rng() % 10 == 0);
        EXPECT_LE(rc, 0);
      } else if (what < 90) {
        // One time in three the callback gets a result from -10 to 19, which includes 0 and
        // positive values.
        rec.fail_with = rng() % 3 == 0 ? static_cast<int>(rng() % 30) - 10 : 0;
      } else if (what < 95) {
        // Uses -1 when no set exists yet, so the flush must be refused.
        EXPECT_LE(dash_mpd_input(mpd, mpd->count ? 0 : -1, nullptr, 0, 0, 0, 0), 0);
      } else {
        std::string text;
        bool named = rng() % 2;
        dash_mpd_render(mpd, named ? "2024-01-01/00-00-00" : nullptr, 0, text);
        if (named && rng() % 2) dash_mpd_mark_listed(mpd);
      }
      for (int i = 0; mpd->kind == kDashKindDynamic && i < mpd->count; ++i) {
        ASSERT_LE(mpd->sets[i].timeline.size(), kDashTimelineWindow);
      }
    }
    // Restored so that the final renders and the segments saved by destroy go through.
    rec.fail_with = 0;
    std::string live, vod;
    mpd->kind = kDashKindDynamic;
    dash_mpd_render(mpd, nullptr, 0, live);
    mpd->kind = kDashKindStatic;
    dash_mpd_render(mpd, "x", 0, vod);
    dash_mpd_destroy(mpd);
    std::string errors;
    EXPECT_TRUE(dashtest::xml_well_formed(live, &errors)) << errors;
    EXPECT_TRUE(dashtest::xml_well_formed(vod, &errors)) << errors;

    // Names are checked per set and init segments are skipped.
    std::map<int, std::set<std::string>> names;
    for (const auto& s : rec.segments) {
      if (s.name.find("init") != std::string::npos) continue;
      EXPECT_TRUE(names[s.set].insert(s.name).second) << "seed " << seed << ": " << s.name;
      // The tfdt of every delivered media segment must equal the dts the callback was given.
      EXPECT_EQ(dashtest::tfdt(s.bytes), s.dts) << s.name;
      EXPECT_GE(s.duration, 0);
    }
  }
}

}  // namespace
