/*
 * Every movie-writer entry point refuses: creation gives null, destruction does nothing, and
 * adding tracks or writing samples returns -ENOSYS.
 */
#include "kits/mov_writer_stub.h"

#include <cerrno>

mov_writer_t* mov_writer_create(const fmp4_buffer_t*, void*, int) { return nullptr; }

void mov_writer_destroy(mov_writer_t*) {}

int mov_writer_add_audio(mov_writer_t*, uint8_t, int, int, int, const void*, size_t) {
  return -ENOSYS;
}

int mov_writer_add_video(mov_writer_t*, uint8_t, int, int, const void*, size_t) { return -ENOSYS; }

int mov_writer_write(mov_writer_t*, int, const void*, size_t, int64_t, int64_t, int) {
  return -ENOSYS;
}
