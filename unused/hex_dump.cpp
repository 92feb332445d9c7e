/*
 * Dumps a buffer 16 bytes a line: the hex column goes to standard error, and the character column
 * goes to standard output with non-printable bytes shown as dots.
 */
#include "unused/hex_dump.h"

#include <cstdio>

bool is_printable(uint8_t byte) { return byte >= 32 && byte <= 127; }

void hex_dump(const void* data, size_t count) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  for (size_t line = 0; line < count; line += 16) {
    // With 20 bytes the second line has n = 4, and its other 12 hex and character columns are
    // padded with spaces.
    size_t n = count - line < 16 ? count - line : 16;
    for (size_t i = 0; i < 16; ++i) {
      if (i < n)
        fprintf(stderr, "%.2x ", p[line + i]);
      else
        fputs("   ", stderr);
    }
    for (size_t i = 0; i < 16; ++i)
      fputc(i < n ? (is_printable(p[line + i]) ? p[line + i] : '.') : ' ', stdout);
    fputc('\n', stdout);
  }
}
