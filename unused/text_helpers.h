#pragma once
// Text helpers the server does without: bounded and heap copies of C strings, upper case, the
// text around a separator, suffix positions, number parsing and printing, printf of any length.
#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/str_utils.h"

// Copies min(strlen(src), limit) characters and a NUL into dst, which holds limit + 1 bytes.
// An empty (or null) source leaves dst untouched. Returns 0.
int copy_cstring_bounded(char* dst, const char* src, size_t limit);

// A heap copy (free with delete[]); null for a null or empty source or a failed allocation.
char* dup_cstring(const char* src);

// Folds the argument in place (ASCII only) and returns a copy of the result.
std::string to_upper(std::string& text);

// The text before / after the first occurrence of sep; empty when sep does not occur. substr_after
// starts one character after the start of the occurrence (callers pass one-character separators).
std::string substr_before(const std::string& text, const std::string& sep);
std::string substr_after(const std::string& text, const std::string& sep);

// As ends_with; pos receives the position of the last occurrence of suffix (npos when none).
bool ends_with_pos(const std::string& text, const std::string& suffix, size_t& pos);

std::string string_copy(const std::string& text);

// base 10: the leading decimal number (0 without one, clamped to int); base 16: the leading hex
// number (0 without one). fallback for an empty text, a text longer than max_len, or another base.
int string_to_int(const std::string& text, size_t max_len, int fallback, int base = 10);

std::string int64_to_string(int64_t value);

// printf into a string of any length.
std::string format_string_alloc(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
