#include "runtime/utf8.h"

size_t utf8_sequence(const unsigned char* p, size_t n) {
  if (n == 0) return 0;
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  // 0x80-0xC1 never lead a sequence (continuation bytes, overlong two-byte forms); past 0xF4 lies
  // beyond U+10FFFF.
  if (c < 0xC2 || c > 0xF4) return 0;
  const size_t len = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (n < len) return 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) {
    lo = 0xA0;  // overlong
  } else if (c == 0xED) {
    hi = 0x9F;  // UTF-16 surrogates
  } else if (c == 0xF0) {
    lo = 0x90;  // overlong
  } else if (c == 0xF4) {
    hi = 0x8F;  // beyond U+10FFFF
  }
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

bool is_utf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8_sequence(p + i, text.size() - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
