#include "runtime/borrowed_room.h"

#include <new>
#include <vector>

namespace {

std::vector<std::string>& room_spares() {
  thread_local std::vector<std::string> spares;
  return spares;
}

}  // namespace

BorrowedRoom::BorrowedRoom() {
  std::vector<std::string>& spares = room_spares();
  if (spares.empty()) return;
  bytes_.swap(spares.back());
  spares.pop_back();
}

BorrowedRoom::~BorrowedRoom() {
  // A buffer without room of its own, or one grown past what is worth keeping, just goes.
  const size_t room = bytes_.capacity();
  if (room <= std::string().capacity() || room > kMaxRoom) return;
  std::vector<std::string>& spares = room_spares();
  if (spares.size() >= kKeep) return;
  // The list's own room is made once; a destructor must not throw when memory is short.
  if (spares.capacity() < kKeep) {
    try {
      spares.reserve(kKeep);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  bytes_.clear();
  spares.push_back(std::move(bytes_));
}

size_t BorrowedRoom::spares() { return room_spares().size(); }
