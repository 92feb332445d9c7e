/*
 * Keeps one local date and time as fields and converts it between the fields, the 19-character
 * text form and a day number. Setters fill the fields from the clock, text or a day number, and
 * getters format them or turn them back into a day number. Arithmetic with days goes through the
 * day number and back, so dates outside the day-number range come back as 1900-01-01. The static
 * helpers hold the calendar rules and conversions and keep no state.
 */
#include "unused/calendar.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "runtime/stopwatch.h"

namespace {

// February is given 28 days here; GetDaysInMonth adds the leap day.
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Day numbers outside this range (before 1899-12-30 or after 9999-12-31, or not finite) have no
// date we could print; they are read as the zero day number rather than looping or overflowing.
constexpr double kMaxDayNumber = 2958466.0;

// sscanf widths keep each field within the text's own columns.
const char* const kScanFormat = "%4d-%2d-%2d %2d:%2d:%2d";
const char* const kTextFormat = "%04d-%02d-%02d %02d:%02d:%02d";

}  // namespace

// dt_() zeroes every field before Now fills them.
CSysTime::CSysTime(bool now) : dt_() {
  if (now) Now();
}

CSysTime::CSysTime(double day_number) : dt_() { SetDT(day_number); }

CSysTime::CSysTime(const CSysTime& other) : dt_(other.dt_) {}

CSysTime& CSysTime::operator=(const CSysTime& other) {
  dt_ = other.dt_;
  return *this;
}

CSysTime::~CSysTime() {}

bool CSysTime::Now() {
  // The clock's milliseconds are cut to whole seconds.
  time_t t = static_cast<time_t>(Brennavoltique::wall_clock_ms() / 1000);
  struct tm tmv;
  // If the local conversion fails, the zeroed struct with day 1 gives 1900-01-01 00:00:00.
  if (!localtime_r(&t, &tmv)) {
    memset(&tmv, 0, sizeof(tmv));
    tmv.tm_mday = 1;
  }
  dt_.year = tmv.tm_year + 1900;
  dt_.month = tmv.tm_mon + 1;
  dt_.day = tmv.tm_mday;
  dt_.hour = tmv.tm_hour;
  dt_.minute = tmv.tm_min;
  dt_.second = tmv.tm_sec;
  // The weekday is worked out from the date in the Monday=1 numbering, not taken from tm_wday.
  dt_.weekday = GetWeek(dt_.year, dt_.month, dt_.day);
  return true;
}

bool CSysTime::SetDT(const DateTime& dt) {
  dt_ = dt;
  return true;
}

bool CSysTime::SetDT(const char* text) {
  // A field that sscanf cannot read keeps its earlier value in dt_.
  if (CheckFormat(text)) return StrToDateTime(&dt_, text);
  Now();
  return false;
}

bool CSysTime::SetDT(const std::string& text) {
  // A NUL inside the string would let a short text pass as 19 characters of C string.
  if (text.size() != strlen(text.c_str())) {
    Now();
    return false;
  }
  return SetDT(text.c_str());
}

bool CSysTime::SetDT(double day_number) { return FloatToDateTime(&dt_, day_number); }

DateTime CSysTime::GetDateTime() const { return dt_; }

int CSysTime::GetDateTime(int mode, std::string& out) const {
  char buf[256];
  // mode 0 writes month, day, hour, minute, year, then '.' and seconds.
  if (mode != 0)
    snprintf(buf, sizeof(buf), kTextFormat, dt_.year, dt_.month, dt_.day, dt_.hour, dt_.minute,
             dt_.second);
  else
    snprintf(buf, sizeof(buf), "%02d%02d%02d%02d%04d.%02d", dt_.month, dt_.day, dt_.hour,
             dt_.minute, dt_.year, dt_.second);
  out = buf;
  return 0;
}

std::string CSysTime::GetString() const {
  char buf[64] = {0};
  // The copy keeps this const object unchanged, since DateTimeToStr raises a day below 1 in place.
  DateTime dt = dt_;
  DateTimeToStr(buf, &dt);
  return buf;
}

std::string CSysTime::GetRecent() const {
  // The comparison is against the current local date, read again on each call.
  CSysTime now(true);
  char buf[64];
  if (now.dt_.year == dt_.year && now.dt_.month == dt_.month && now.dt_.day == dt_.day)
    snprintf(buf, sizeof(buf), "%02d:%02d", dt_.hour, dt_.minute);
  else
    snprintf(buf, sizeof(buf), "%02d-%02d", dt_.month, dt_.day);
  return buf;
}

double CSysTime::GetFloat() const { return DateTimeToFloat(&dt_); }

int CSysTime::operator-(const CSysTime& other) const {
  // Adding 0.5 before the truncation rounds a positive difference to the nearest second.
  double secs = 0.5 + (GetFloat() - other.GetFloat()) * 86400.0;
  // The negated comparisons also send a NaN to INT32_MIN.
  if (!(secs > -2147483648.0)) return INT32_MIN;
  if (!(secs < 2147483647.0)) return INT32_MAX;
  return static_cast<int>(secs);
}

// The result goes through FloatToDateTime, so a sum outside the day-number range becomes
// 1900-01-01 00:00:00.
CSysTime CSysTime::operator+(double days) const { return CSysTime(GetFloat() + days); }

CSysTime CSysTime::operator-(double days) const { return CSysTime(GetFloat() - days); }

bool CSysTime::IsLeapYear(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int CSysTime::GetDaysInMonth(int year, int month) {
  if (month < 1 || month > 12) return 0;
  return kMonthDays[month - 1] + ((month == 2 && IsLeapYear(year)) ? 1 : 0);
}

int CSysTime::GetWeek(int year, int month, int day) {
  DateTime dt = {year, month, day, 0, 0, 0, 0};
  // Years before 1900 count as 1900 in DateTimeToFloat, so their weekdays come from that year.
  long n = static_cast<long>(DateTimeToFloat(&dt));
  // Adding 5 aligns the count with Monday: 1900-01-01 is day 2, (2 + 5) % 7 = 0, which gives 1.
  int w = static_cast<int>((n + 5) % 7);
  if (w < 0) w += 7;  // days before 1899-12-30 still map to a weekday
  return w + 1;
}

bool CSysTime::CheckFormat(const char* text) {
  return text && strlen(text) == 19 && text[4] == '-' && text[7] == '-' && text[10] == ' ' &&
         text[13] == ':' && text[16] == ':';
}

bool CSysTime::DateTimeToStr(char* buf, DateTime* dt) {
  if (dt->day < 1) dt->day = 1;
  snprintf(buf, 64, kTextFormat, dt->year, dt->month, dt->day, dt->hour, dt->minute, dt->second);
  return true;
}

bool CSysTime::StrToDateTime(DateTime* dt, const char* text) {
  if (text)
    sscanf(text, kScanFormat, &dt->year, &dt->month, &dt->day, &dt->hour, &dt->minute, &dt->second);
  dt->weekday = GetWeek(dt->year, dt->month, dt->day);
  return true;
}

double CSysTime::DateTimeToFloat(const DateTime* dt) {
  // Day number 2.0 is 1900-01-01. Example: 1900-03-01 gives 2 + 31 + 28 + 0 = 61, since 1900 is
  // not a leap year.
  double days = 2.0;
  // Years past 9999 cannot come from the text form; the cap keeps a bad record from looping long.
  int last_year = dt->year > 10000 ? 10000 : dt->year;
  for (int y = 1900; y < last_year; ++y) days += IsLeapYear(y) ? 366 : 365;
  int last_month = dt->month > 13 ? 13 : dt->month;
  // A month of 13 adds all twelve months. A month of 1 or less adds none.
  for (int m = 1; m < last_month; ++m) days += GetDaysInMonth(dt->year, m);
  days += dt->day - 1;
  days += dt->hour / 24.0 + dt->minute / 1440.0 + dt->second / 86400.0;
  return days;
}

bool CSysTime::FloatToDateTime(DateTime* dt, double x) {
  // The negated test also sends NaN to the zero day.
  if (!(x > 0.0 && x < kMaxDayNumber)) x = 0.0;
  if (x == 0.0) {
    *dt = DateTime{1900, 1, 1, 0, 0, 0, 0};
    return true;
  }
  int whole = static_cast<int>(x);
  // Example: 61.25 gives whole 61 and secs 21600, which is 06:00:00.
  int secs = static_cast<int>(0.5 + (x - whole) * 86400.0);
  // A fraction within half a second of midnight rounds into the next day, not to 24:00:00.
  if (secs >= 86400) {
    secs -= 86400;
    ++whole;
  }
  // Taking the loop exits into account, d stays between 1 and the length of the month. Example: 61
  // gives d 60, then 29 after January, then 1 in March.
  int d = whole - 1;
  int year = 1900;
  while (d > (IsLeapYear(year) ? 366 : 365)) {
    d -= IsLeapYear(year) ? 366 : 365;
    ++year;
  }
  int month = 1;
  // Stopping at 12 lets December take whatever remains.
  while (month < 12 && d > GetDaysInMonth(year, month)) {
    d -= GetDaysInMonth(year, month);
    ++month;
  }
  dt->year = year;
  dt->month = month;
  dt->day = d;
  dt->hour = secs / 3600;
  dt->minute = secs % 3600 / 60;
  dt->second = secs % 60;
  dt->weekday = GetWeek(year, month, d);
  return true;
}

double CSysTime::StrToFloat(const char* text) {
  DateTime dt = {};
  StrToDateTime(&dt, text);
  return DateTimeToFloat(&dt);
}

bool CSysTime::FloatToStr(char* buf, double day_number) {
  DateTime dt = {};
  FloatToDateTime(&dt, day_number);
  return DateTimeToStr(buf, &dt);
}

std::string now_local_string() {
  time_t t = static_cast<time_t>(Brennavoltique::wall_clock_ms() / 1000);
  struct tm tmv;
  char buf[128] = {0};
  // If the local conversion fails, the buffer stays empty and an empty string is returned.
  if (localtime_r(&t, &tmv)) strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tmv);
  return buf;
}
