/*
 * Checks two things about the MPD text writer. Rendering into a caller's buffer either fits whole
 * with its NUL or leaves an empty string, and always returns the full length. The last-timestamp
 * lookup gives a track's newest timeline entry, or 0.
 */
#include <gtest/gtest.h>

#include <string>

#include "unit/mpd/dash_test_support.h"
#include "unused/dash_playlist.h"

namespace {

using dashtest::Handle;

TEST(DashPlaylist, IntoACallersBufferNeverTruncates) {
  Handle h(kDashKindStatic, true, true, "live/", "live/");
  for (int64_t t = 0; t <= 4000; t += 1000) {
    ASSERT_EQ(h.v(t, t % 2000 == 0), 0);
    ASSERT_EQ(h.a(t + 10), 0);
  }
  std::string text = h.render();
  std::string small(100, '#');
  // The full length comes back even when it doesn't fit, so a caller can size a second buffer from
  // it.
  int n = dash_mpd_playlist(h.mpd, &small[0], small.size(), nullptr);
  EXPECT_EQ(n, static_cast<int>(text.size()));
  EXPECT_EQ(small[0], '\0');            // too small: an empty text, not a cut one
  // Exactly n bytes still fails, because the terminating NUL needs one more.
  std::string exact(text.size(), '#');  // no room for the NUL either
  EXPECT_EQ(dash_mpd_playlist(h.mpd, &exact[0], exact.size(), nullptr), n);
  EXPECT_EQ(exact[0], '\0');
  std::string big(static_cast<size_t>(n) + 1, '#');
  EXPECT_EQ(dash_mpd_playlist(h.mpd, &big[0], big.size(), nullptr), n);
  EXPECT_EQ(big.substr(0, static_cast<size_t>(n)), text);
  EXPECT_EQ(big.back(), '\0');
}

TEST(DashPlaylist, NewestTimelineEntryOfATrack) {
  Handle h(kDashKindDynamic, true, false);
  for (int64_t t = 0; t <= 6000; t += 1000) ASSERT_EQ(h.v(t, true), 0);
  // With frames at 0 through 6000, the newest timeline entry reported for video starts at 5000.
  EXPECT_EQ(dash_mpd_last_timestamp(h.mpd, MOV_OBJECT_H264), 5000);
  EXPECT_EQ(dash_mpd_last_timestamp(h.mpd, MOV_OBJECT_AAC), 0);  // no audio set
  EXPECT_EQ(dash_mpd_last_timestamp(nullptr, MOV_OBJECT_H264), 0);
}

}  // namespace
