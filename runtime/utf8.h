#pragma once
// Well-formed UTF-8: what a peer's text must be where a protocol asks for UTF-8, and what a log
// line shows as it stands.
#include <cstddef>
#include <string>

// The length (1-4) of the well-formed UTF-8 sequence at `p` (`n` bytes left), or 0 when the bytes
// there are none: a continuation byte out of place, a cut sequence, an overlong form, a UTF-16
// surrogate or a code point beyond U+10FFFF. An ASCII byte, control characters included, is 1.
size_t utf8_sequence(const unsigned char* p, size_t n);

// True when all of `text` is well-formed UTF-8 (the empty text is).
bool is_utf8(const std::string& text);
