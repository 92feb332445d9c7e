#pragma once
// A hex dump for debugging: the hex column goes to standard error, the character column to
// standard output, 16 bytes a line.
#include <cstddef>
#include <cstdint>

// Byte values 32 to 127.
bool is_printable(uint8_t byte);
void hex_dump(const void* data, size_t count);
