#include <gtest/gtest.h>

#include <string>

#include "runtime/borrowed_room.h"

namespace {

// A buffer comes back to the thread's spares with its room and goes to the next borrower empty;
// one grown past the bound goes, and buffers borrowed at once are each their own.
TEST(BorrowedRoom, RoomComesBackBoundedInSizeAndCount) {
  struct Case {
    const char* name;
    size_t bytes;
    bool kept;  // comes back to the spares with its room
  };
  const Case cases[] = {
      {"a key picture", 40 * 1024, true},
      {"the largest kept", BorrowedRoom::kMaxRoom, true},
      {"beyond the room kept", BorrowedRoom::kMaxRoom + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = BorrowedRoom::spares();
    const char* data = nullptr;
    {
      BorrowedRoom r;
      r.bytes().clear();
      r.bytes().reserve(c.bytes);
      r.bytes().assign(c.bytes, 'x');
      data = r.bytes().data();
    }
    if (c.kept) {
      BorrowedRoom again;
      EXPECT_TRUE(again.bytes().empty());
      EXPECT_GE(again.bytes().capacity(), c.bytes);
      EXPECT_EQ(again.bytes().data(), data);
    } else {
      EXPECT_LE(BorrowedRoom::spares(), before);
    }
  }
  {
    BorrowedRoom held[BorrowedRoom::kKeep + 2];
    for (BorrowedRoom& r : held) r.bytes().assign(100, 'y');
    for (size_t i = 1; i < sizeof held / sizeof held[0]; ++i)
      EXPECT_NE(held[i].bytes().data(), held[0].bytes().data());
  }
  EXPECT_EQ(BorrowedRoom::spares(), BorrowedRoom::kKeep);
}

}  // namespace
