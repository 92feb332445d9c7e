#pragma once
// A byte buffer borrowed from the calling thread's few spares for the time one piece of work
// needs it, its room (not its bytes) given back at the end of the scope. Many objects that each
// build a large unit now and then (a picture put together from RTP, tens of KiB for a key
// picture) would each keep the room of their largest one for their life; a thread builds one
// at a time (two where a build waits on a lock and another object's runs meanwhile), so a few
// buffers serve them all.
#include <cstddef>
#include <string>

class BorrowedRoom {
 public:
  // Spares kept per thread, and the room each may keep: a larger unit (a 4K key picture) costs
  // an allocation of its own.
  static constexpr size_t kKeep = 4;
  static constexpr size_t kMaxRoom = 1024 * 1024;

  BorrowedRoom();
  ~BorrowedRoom();
  BorrowedRoom(const BorrowedRoom&) = delete;
  BorrowedRoom& operator=(const BorrowedRoom&) = delete;
  std::string& bytes() { return bytes_; }
  // Spares the calling thread keeps (tests).
  static size_t spares();

 private:
  std::string bytes_;
};
