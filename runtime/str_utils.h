#pragma once
// Small text and number helpers shared by every module: splitting, replacing, lower case, affix
// tests, decimal text, printf into a std::string, the coroutine sleep and the non-throwing
// allocator.
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

// Allocation that answers failure with a null pointer instead of an exception; every caller tests
// the result. A negative count never reaches operator new.
template <typename T>
T* safe_new(int count) {
  if (count < 0) return nullptr;
  try {
    return new T[static_cast<size_t>(count)];
  } catch (...) {
    return nullptr;
  }
}

template <typename T>
T* safe_new() {
  try {
    return new T;
  } catch (...) {
    return nullptr;
  }
}

// Appends the pieces of text cut at sep to out (out is not cleared). Adjacent separators give empty
// pieces, a trailing separator gives no empty last piece. limit > 0 caps the number of cuts, the
// rest goes out whole. An empty separator cuts nothing: the whole text is one piece.
void split_string(const std::string& text, const std::string& sep, std::vector<std::string>& out,
                  int limit = 0);

// A copy of text with every occurrence of from, starting before limit (positions in the text as
// changed so far), replaced by to. Inserted text is never searched again. An empty from changes
// nothing.
std::string replace_all(const std::string& text, const std::string& from, const std::string& to,
                        size_t limit = std::string::npos);

// Folds the argument in place (ASCII only) and returns a copy of the result.
std::string to_lower(std::string& text);

bool starts_with(const std::string& text, const std::string& prefix);
bool ends_with(const std::string& text, const std::string& suffix);
// value with at most `decimals` decimals, cut rather than rounded (six at most).
std::string double_to_string(int decimals, double value);

// printf into a string of at most 1019 characters (longer output is cut).
std::string format_string(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Suspends only the calling coroutine. Negative values sleep 0; the microsecond count is formed in
// 64 bits so long sleeps do not wrap. Returns st_usleep's result.
int sleep_ms(int64_t ms);
