/*
 * Date and duration text built by hand with snprintf: http_date formats the fields of gmtime_r
 * with its own English names, now_http_date feeds it the replaceable wall clock, and build_banner
 * parses the compiler's date text.
 */
#include "runtime/time_text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "runtime/stopwatch.h"

namespace {
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// HTTP dates are English whatever locale the process runs under, so the names are ours, not
// strftime's.
const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace

std::string http_date(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tmv;
  // The range checks guard the name tables; a time gmtime_r cannot convert gives an empty string.
  if (!gmtime_r(&t, &tmv) || tmv.tm_wday < 0 || tmv.tm_wday > 6 || tmv.tm_mon < 0 ||
      tmv.tm_mon > 11)
    return std::string();
  char buf[128];
  snprintf(buf, sizeof(buf), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tmv.tm_wday], tmv.tm_mday,
           kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  return buf;
}

std::string now_http_date() { return http_date(Brennavoltique::wall_clock_ms() / 1000); }

std::string format_build_stamp(const char* date, const char* time_text) {
  size_t len = strlen(date);
  // The year is the last four characters; a date shorter than four leaves year 0.
  int year = len >= 4 ? atoi(date + len - 4) : 0;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (strstr(date, kMonths[i])) {
      month = i + 1;
      break;
    }
  }
  char dd[3] = {0};
  // For "Sep  2 2020" the day text is " 2", which atoi reads as 2, with year 2020 and month 9.
  if (len >= 6) memcpy(dd, date + 4, 2);
  int day = atoi(dd);
  char buf[128];
  snprintf(buf, sizeof(buf), "Build %04d-%02d-%02d %s", year, month, day, time_text);
  return buf;
}

std::string build_banner() { return format_build_stamp(__DATE__, __TIME__); }

std::string format_duration_ms(uint64_t ms) {
  unsigned long long s = ms / 1000;
  char buf[96];
  // Each threshold is strict, so exactly 60 seconds prints "60''" and 90061000 ms prints
  // "1d1'1'1''".
  if (s > 86400)
    snprintf(buf, sizeof(buf), "%llud%llu'%llu'%llu''", s / 86400, s % 86400 / 3600, s % 3600 / 60,
             s % 60);
  else if (s > 3600)
    snprintf(buf, sizeof(buf), "%llu'%llu'%llu''", s / 3600, s % 3600 / 60, s % 60);
  else if (s > 60)
    snprintf(buf, sizeof(buf), "%llu'%llu''", s / 60, s % 60);
  else
    snprintf(buf, sizeof(buf), "%llu''", s);
  return buf;
}
