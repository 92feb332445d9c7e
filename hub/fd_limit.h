#pragma once
// The process's limit on open descriptors. Every viewer holds one socket, so the server takes all
// the system lets it have before the coroutine library starts: the library sizes its descriptor
// table from the limit it finds at st_init.
#include <cstdint>

// Connections one server is built to carry (20 000 viewers, with room for the listeners,
// publishers, relay links and log files).
constexpr uint64_t kConnectionCapacity = 20480;

// Raises the soft limit to the hard limit and returns the limit now in force (0 when it cannot
// be read). Prints one line when that is below `capacity`, as connections past it will be refused.
uint64_t raise_fd_limit(uint64_t capacity);
