// A segment whose samples were spooled behind a room for its head: sealed in place when the spool
// holds the room and exactly the samples, joined from a copy of its last bytes otherwise, and
// never made of a spool that lost bytes on the way.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "storage/spooled_segment.h"
#include "unit/temp_dir_test_util.h"

namespace fs = std::filesystem;
using unit_test::file_contents;
using unit_test::TempDir;

namespace {

// A head of `size` bytes; what it says is the caller's, not the spool's.
std::string head(size_t size, char c = 'H') { return std::string(size, c); }

}  // namespace

// A joined segment is its head and the last `payload` bytes of the spool; bytes in front (a
// refused segment's) are left out, a spool too short leaves no segment, a head that states no
// payload none either, and the spool is emptied either way.
TEST(JoinSpooledSegment, HeadAndTheSpoolsLastBytes) {
  struct Case {
    const char* name;
    int64_t payload;
    std::string spool;
    int err;
    std::string segment;  // when err == 0
  };
  const Case cases[] = {
      {"exact", 5, "ABCDE", 0, head(16) + "ABCDE"},
      {"stale bytes in front", 3, "xxABC", 0, head(16) + "ABC"},
      {"spool too short", 6, "ABCDE", EIO, ""},
      {"no payload stated", -1, "ABCDE", EINVAL, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string spool = tmp.write("set0.spool", c.spool), out = tmp.file("100.m4v");
    EXPECT_EQ(join_spooled_segment(head(16), c.payload, spool, out), c.err);
    EXPECT_EQ(fs::exists(out), c.err == 0);
    if (c.err == 0) {
      EXPECT_EQ(file_contents(out), c.segment);
    }
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    EXPECT_EQ(fs::file_size(spool), 0u);
  }
  EXPECT_EQ(join_spooled_segment("x", 1, "/nonexistent/set0.spool", "/nonexistent/1.m4v"), ENOENT);
}

// A spool that holds its room and exactly the samples stated becomes the segment: the head
// written into the room, the file renamed, its samples not copied (the descriptor the writer held
// is the one written through). Anything else is joined from a copy of its last bytes.
TEST(SealSpooledSegment, TheSpoolBecomesTheSegmentOrIsCopied) {
  struct Case {
    const char* name;
    size_t room;       // zero bytes in front of the samples in the spool
    std::string head;  // what goes into the room (or in front of the copy)
    bool hold;         // the writer held the spool open
    bool renamed;      // the spool itself became the segment
  };
  const Case cases[] = {
      {"head fills the room", 16, head(16), true, true},
      {"a longer head fills a longer room", 24, head(24, 'P'), true, true},
      {"head did not fit: copied", 8, head(16), true, false},
      {"not held: copied", 16, head(16), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string spool = tmp.write("set0.spool", std::string(c.room, '\0') + "ABCDE");
    const std::string out = tmp.file("100.m4v");
    const int fd = c.hold ? ::open(spool.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    EXPECT_EQ(seal_spooled_segment(fd, c.head, 5, spool, out, int64_t(c.room) + 5), 0);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(file_contents(out), c.head + "ABCDE");
    EXPECT_EQ(fs::exists(spool), !c.renamed);
    EXPECT_FALSE(fs::exists(out + ".tmp"));
  }
}

// A spool holds its room and every byte handed to it, or bytes were lost on the way: an open or
// an append that failed (a full disk, no descriptor) leaves it short, or leaves an earlier
// segment's bytes where the room should be. No segment is made of such a spool, held or not (the
// copy would take the wrong bytes, and a file of the right size would be listed), and the spool
// goes, so the next segment's bytes never follow them.
TEST(SealSpooledSegment, ASpoolMissingWhatWasHandedOverMakesNoSegment) {
  struct Case {
    const char* name;
    std::string spool;  // what reached the file
    int64_t handed;     // room and appends handed over
    bool hold;
    int err;
  };
  const std::string room(12, '\0');
  const Case cases[] = {
      {"an append lost, held", room + "ABDE", 12 + 5, true, EIO},
      {"an append lost, not held", room + "ABDE", 12 + 5, false, EIO},
      {"half an append lost", room + "ABCD", 12 + 5, false, EIO},
      {"the open failed: no room, stale bytes", "xxxxxxxxxxxxxxABCDE", 12 + 5, false, EIO},
      {"the open failed: nothing at all", "", -1, false, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string spool = tmp.file("set0.spool"), out = tmp.file("100.m4v");
    if (c.handed >= 0) tmp.write("set0.spool", c.spool);
    const int fd = c.hold ? ::open(spool.c_str(), O_WRONLY | O_CLOEXEC) : -1;
    EXPECT_EQ(seal_spooled_segment(fd, head(16), 5, spool, out, c.handed < 0 ? 17 : c.handed),
              c.err);
    if (fd >= 0) ::close(fd);
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".tmp"));
    EXPECT_FALSE(fs::exists(spool));
  }
}
