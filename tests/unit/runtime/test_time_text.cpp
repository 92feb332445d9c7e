/*
 * Checks the text forms of time: duration strings in days, hours, minutes and seconds, a build
 * stamp from date and time strings, and HTTP dates in GMT.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "runtime/time_text.h"

TEST(TimeText, DurationText) {
  struct Case {
    uint64_t ms;
    const char* text;
  };
  // A larger unit appears only past its full amount: 60000 ms stays 60'' and a full day stays
  // 24'0'0'', while 90061000 ms is 86400 s plus 3661 s, so 1d1'1'1''.
  const Case cases[] = {
      {0, "0''"},
      {59999, "59''"},
      {60000, "60''"},
      {61000, "1'1''"},
      {3600000, "60'0''"},
      {3601000, "1'0'1''"},
      {86400000, "24'0'0''"},
      {90061000, "1d1'1'1''"},
      {18446744073709551615ULL, "213503982334d14'25'51''"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration_ms(c.ms), c.text) << c.ms;
}

TEST(TimeText, BuildStampAndDates) {
  EXPECT_EQ(format_build_stamp("Sep 12 2020", "19:22:49"), "Build 2020-09-12 19:22:49");
  EXPECT_EQ(format_build_stamp("Jan  5 2021", "01:02:03"), "Build 2021-01-05 01:02:03");
  EXPECT_EQ(build_banner().rfind("Build 20", 0), 0u);

  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");

  // Always GMT, whatever the local zone says.
  const char* old = getenv("TZ");
  std::string saved = old ? old : "";
  // A zone away from GMT would change the text if local time were used; TZ is put back before the
  // checks so later tests see the old zone.
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  std::string d = now_http_date();
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_EQ(d.size(), 29u);
  EXPECT_EQ(d.substr(25), " GMT");
}
