// The index of a recording's backup box: what the packagers write, the HTTP side finds again.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "storage/recording_index.h"
#include "runtime/result_code.h"

TEST(RecordingIndex, EveryWrittenEntryIsFoundAgain) {
  struct Entry {
    const char* name;
    uint64_t size;
    uint64_t offset;
  };
  // The names the HLS (".ts", ".m4s", "init.mp4") and DASH (".m4a", ".m4v") stores write, with
  // names that are prefixes of one another and numbers past 32 bits.
  const Entry entries[] = {
      {"init.mp4", 812, 0},
      {"1.ts", 188000, 812},
      {"11.ts", 376, 188812},
      {"123400.m4v", 5000000000ULL, 189188},
      {"123400.m4a", 4096, 5000189188ULL},
      {"7.m4s", 0, 5000193284ULL},
  };
  std::string index;
  for (const Entry& e : entries) ASSERT_TRUE(append_index_entry(index, e.name, e.size, e.offset));
  for (const Entry& e : entries) {
    uint64_t size = 1, offset = 1;
    ASSERT_EQ(0, find_index_entry(index, e.name, size, offset)) << e.name;
    EXPECT_EQ(e.size, size) << e.name;
    EXPECT_EQ(e.offset, offset) << e.name;
  }
  EXPECT_EQ(index.substr(0, 16), "init.mp4|812|0\r\n");
  uint64_t size = 0, offset = 0;
  EXPECT_EQ(RC_NO_OBJECT, find_index_entry(index, "2.ts", size, offset));
  EXPECT_EQ(RC_NO_OBJECT, find_index_entry(index, "1.t", size, offset));
}

// A name the reader could not find again never reaches the file.
TEST(RecordingIndex, NamesThatWouldBreakALineAreRefused) {
  const char* const bad[] = {"", "a|b.ts", "a\r.ts", "a\n.ts"};
  for (const char* name : bad) {
    std::string index = "x.ts|1|0\r\n";
    EXPECT_FALSE(append_index_entry(index, name, 1, 1)) << name;
    EXPECT_EQ(index, "x.ts|1|0\r\n") << name;
  }
}
