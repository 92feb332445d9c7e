#pragma once
// Calendar date and time in local time, in three forms: fields, the text
// "YYYY-MM-DD hh:mm:ss", and a day number (days since 1899-12-30 00:00, the time of day as the
// fraction: 1900-01-01 00:00:00 is 2.0). Directory listings keep file times as day numbers.
#include <cstdint>
#include <string>

struct DateTime {
  int32_t year;     // 1900 and later
  int32_t month;    // 1-12
  int32_t day;      // 1-31
  int32_t hour;     // 0-23
  int32_t minute;   // 0-59
  int32_t second;   // 0-59
  int32_t weekday;  // 1 Monday .. 7 Sunday; 0 only for the zero day number
};

class CSysTime {
 public:
  // now: the current local time; otherwise every field is 0 until a setter runs.
  explicit CSysTime(bool now = true);
  explicit CSysTime(double day_number);
  CSysTime(const CSysTime& other);
  CSysTime& operator=(const CSysTime& other);
  virtual ~CSysTime();

  bool Now();
  bool SetDT(const DateTime& dt);
  // A well-formed text sets the fields (true); anything else sets the current time (false).
  bool SetDT(const char* text);
  bool SetDT(const std::string& text);
  bool SetDT(double day_number);

  DateTime GetDateTime() const;
  // mode != 0: the text form; mode 0: the date(1) setting form MMDDhhmmYYYY.ss. Returns 0.
  int GetDateTime(int mode, std::string& out) const;
  std::string GetString() const;
  // "hh:mm" when this lies on today's date, else "MM-DD".
  std::string GetRecent() const;
  double GetFloat() const;

  // Whole seconds from other to this.
  int operator-(const CSysTime& other) const;
  CSysTime operator+(double days) const;
  CSysTime operator-(double days) const;

  // Calendar rules; they keep no state of their own.
  static bool IsLeapYear(int year);
  // 0 for a month outside 1-12.
  static int GetDaysInMonth(int year, int month);
  // 1 Monday .. 7 Sunday.
  static int GetWeek(int year, int month, int day);
  // Length 19 with the separators in place; digits and ranges are not checked.
  static bool CheckFormat(const char* text);
  static bool DateTimeToStr(char* buf, DateTime* dt);  // buf holds at least 64 bytes
  static bool StrToDateTime(DateTime* dt, const char* text);
  static double DateTimeToFloat(const DateTime* dt);
  static bool FloatToDateTime(DateTime* dt, double day_number);
  static double StrToFloat(const char* text);
  static bool FloatToStr(char* buf, double day_number);  // buf holds at least 64 bytes

 private:
  DateTime dt_;
};

// Local time now, "YYYY-MM-DD hh:mm:ss".
std::string now_local_string();
