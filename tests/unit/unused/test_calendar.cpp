/*
 * Tests CSysTime, which converts between "YYYY-MM-DD hh:mm:ss" text and a fractional day number in
 * which 1900-01-01 is day 2 and weekday 1 means Monday. The cases cover conversion both ways,
 * rounding to the nearest second, a fallback to the zero day for numbers that name no date,
 * rejection of malformed text, other output forms, day arithmetic, month lengths and random round
 * trips.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "unused/calendar.h"

TEST(Calendar, TextAndDayNumberBothWays) {
  struct Case {
    const char* text;
    double day;
    int weekday;
  };
  // 1900 is counted without a leap day, so 1 March is day 2 + 31 + 28 = 61 and 31 December is 366.
  const Case cases[] = {
      {"1900-01-01 00:00:00", 2.0, 1},
      {"1900-03-01 00:00:00", 61.0, 4},  // 1900 has no 29 February
      {"1900-12-31 00:00:00", 366.0, 1},
      {"1901-01-01 00:00:00", 367.0, 2},
      {"1999-12-31 18:00:00", 36525.75, 5},
      {"2000-01-01 00:00:00", 36526.0, 6},
      {"2000-03-01 00:00:00", 36586.0, 3},  // 2000 has one
      {"2024-02-29 23:59:59", 45351.0 + 86399.0 / 86400.0, 4},
  };
  for (const auto& c : cases) {
    CSysTime t(false);
    ASSERT_TRUE(t.SetDT(c.text)) << c.text;
    EXPECT_NEAR(t.GetFloat(), c.day, 1e-9) << c.text;
    EXPECT_EQ(t.GetDateTime().weekday, c.weekday) << c.text;
    CSysTime back(c.day);
    EXPECT_EQ(back.GetString(), c.text);
    EXPECT_EQ(back.GetDateTime().weekday, c.weekday) << c.text;
  }
}

TEST(Calendar, DayNumberToFieldsRounding) {
  struct Case {
    double day;
    const char* text;
  };
  const Case cases[] = {
      {2.5, "1900-01-01 12:00:00"},
      {2.5 - 0.4 / 86400, "1900-01-01 12:00:00"},
      {2.5 + 0.6 / 86400, "1900-01-01 12:00:01"},
      // Within half a second of midnight: the next day, never 24:00:00.
      {2.0 + 86399.7 / 86400, "1900-01-02 00:00:00"},
      {366.0 + 86399.7 / 86400, "1901-01-01 00:00:00"},
      // Numbers that name no date fall back to the zero day instead of looping or overflowing.
      {-5.0, "1900-01-01 00:00:00"},
      {1e300, "1900-01-01 00:00:00"},
      {NAN, "1900-01-01 00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(CSysTime(c.day).GetString(), c.text) << c.day;
  // Day 0 is the zero day and has weekday 0, outside the 1 to 7 range of real dates.
  EXPECT_EQ(CSysTime(0.0).GetDateTime().weekday, 0);
}

TEST(Calendar, MalformedAndOddTexts) {
  CSysTime t(false);
  EXPECT_FALSE(t.SetDT("2024-02-29 23:59:5"));  // 18 characters
  CSysTime now(true);
  EXPECT_LE(std::fabs(t.GetFloat() - now.GetFloat()), 2.0 / 86400);  // holds the current time
  // The embedded zero byte and extra characters make the text 21 long, so it is rejected.
  EXPECT_FALSE(t.SetDT(std::string("2024-02-29 23:59:59\0x", 21)));
  EXPECT_FALSE(t.SetDT(static_cast<const char*>(nullptr)));
  EXPECT_FALSE(t.SetDT(""));

  // Out-of-range fields pass the format check; they must not read past the month table.
  const char* odd[] = {"2024-13-40 25:61:61", "2024-00-00 00:00:00", "abcd-ef-gh ij:kl:mn",
                       "-999-01-01 00:00:00", "9999-99-99 99:99:99"};
  for (const char* text : odd) {
    EXPECT_TRUE(t.SetDT(text)) << text;
    int w = t.GetDateTime().weekday;
    EXPECT_TRUE(w >= 1 && w <= 7) << text;
    (void)t.GetFloat();
    (void)t.GetString();
  }
}

TEST(Calendar, FormsAndArithmetic) {
  CSysTime t(false);
  ASSERT_TRUE(t.SetDT("2024-03-05 07:08:09"));
  std::string out;
  EXPECT_EQ(t.GetDateTime(0, out), 0);
  // Form 0 is month, day, hour, minute, year, then a dot and the seconds.
  EXPECT_EQ(out, "030507082024.09");
  t.GetDateTime(1, out);
  EXPECT_EQ(out, "2024-03-05 07:08:09");

  CSysTime a(false), b(false);
  a.SetDT("2024-01-01 00:00:01");
  b.SetDT("2024-01-01 00:00:00");
  EXPECT_EQ(a - b, 1);
  EXPECT_EQ(b - a, 0);  // truncation after adding a half second, as the arithmetic is defined
  // 1.5 days moves the time by one day and twelve hours.
  EXPECT_EQ((b + 1.5).GetString(), "2024-01-02 12:00:00");
  EXPECT_EQ((b - 1.0).GetString(), "2023-12-31 00:00:00");
  // Five characters; for a time today they are hh:mm.
  EXPECT_EQ(a.GetRecent().size(), 5u);
  CSysTime now(true);
  EXPECT_EQ(now.GetRecent()[2], ':');  // today shows the time of day

  EXPECT_EQ(CSysTime::GetDaysInMonth(2024, 2), 29);
  // 2100 is divisible by 100 but not by 400, so it is not a leap year; 2000 is divisible by 400.
  EXPECT_EQ(CSysTime::GetDaysInMonth(2100, 2), 28);
  EXPECT_EQ(CSysTime::GetDaysInMonth(2000, 2), 29);
  // An out-of-range month gives 0 days.
  EXPECT_EQ(CSysTime::GetDaysInMonth(2024, 13), 0);
  char buf[64];
  EXPECT_TRUE(CSysTime::FloatToStr(buf, 36526.25));
  EXPECT_STREQ(buf, "2000-01-01 06:00:00");
  // A quarter day is exact in binary, so the text round trip gives the same number.
  EXPECT_DOUBLE_EQ(CSysTime::StrToFloat(buf), 36526.25);
}

TEST(Calendar, RandomDatesRoundTrip) {
  std::mt19937 rng(3);
  // 3000 seeded date times from 1900 to 2199 must come back with the same date and second of day.
  for (int i = 0; i < 3000; ++i) {
    DateTime dt;
    dt.year = 1900 + int(rng() % 300);
    dt.month = 1 + int(rng() % 12);
    dt.day = 1 + int(rng() % CSysTime::GetDaysInMonth(dt.year, dt.month));
    dt.hour = int(rng() % 24);
    dt.minute = int(rng() % 60);
    dt.second = int(rng() % 60);
    dt.weekday = 0;
    double x = CSysTime::DateTimeToFloat(&dt);
    DateTime back;
    ASSERT_TRUE(CSysTime::FloatToDateTime(&back, x));
    ASSERT_EQ(back.year, dt.year);
    ASSERT_EQ(back.month, dt.month);
    ASSERT_EQ(back.day, dt.day);
    ASSERT_EQ(back.hour * 3600 + back.minute * 60 + back.second,
              dt.hour * 3600 + dt.minute * 60 + dt.second);
  }
}

TEST(Calendar, LocalTimeNowAsText) {
  // The local time text is 19 characters, passes CheckFormat, and parses to within two seconds of
  // the clock.
  const std::string now = now_local_string();
  ASSERT_EQ(now.size(), 19u);
  EXPECT_TRUE(CSysTime::CheckFormat(now.c_str()));
  CSysTime parsed(false), clock(true);
  ASSERT_TRUE(parsed.SetDT(now));
  EXPECT_LE(std::fabs(parsed.GetFloat() - clock.GetFloat()), 2.0 / 86400);
}
