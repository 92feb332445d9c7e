#pragma once
// The HTTP Date value, the build stamp and duration text.
#include <cstdint>
#include <string>

// GMT now in the HTTP Date form, e.g. "Sun, 06 Nov 1994 08:49:37 GMT", whatever the locale.
std::string now_http_date();
// The same form for a given time.
std::string http_date(int64_t unix_seconds);
// "Build YYYY-MM-DD hh:mm:ss" of this binary's compile date and time.
std::string build_banner();
// The stamp from compiler-style texts: date "Sep 12 2020", time "19:22:49".
std::string format_build_stamp(const char* date, const char* time);
// 59'' / 1'1'' / 1'0'1'' / 1d1'1'1'' (whole seconds, rounded down).
std::string format_duration_ms(uint64_t ms);
