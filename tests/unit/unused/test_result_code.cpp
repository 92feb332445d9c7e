/*
 * Checks that fill_error_table replaces whatever a table held with its own set of messages, and
 * that error_text looks codes up in the table it is given.
 */
#include <gtest/gtest.h>

#include "unused/result_text.h"

TEST(ResultCode, MessagesAndUnknownCodes) {
  ErrorTable table;
  table[12345] = "stale";
  fill_error_table(table);
  EXPECT_EQ(table.size(), 49u);  // emptied first, then filled

  struct Case {
    int code;
    const char* text;
  };
  // Codes with no entry, the stale 12345 and the smallest int among them, come back as "Unkown ID"
  // followed by the code in decimal.
  const Case cases[] = {
      {0, "success!"},
      {-1, "continue skip proccess!"},
      {113, "sock opt"},
      {2003, " no support this formate!"},
      {2023, "exist object"},
      {1010, "xml formate error!"},
      {104, "Unkown ID 104"},
      {117, "Unkown ID 117"},
      {1009, "Unkown ID 1009"},
      {12345, "Unkown ID 12345"},
      {-2147483647 - 1, "Unkown ID -2147483648"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(table, c.code), c.text) << c.code;

  ErrorTable empty;
  EXPECT_EQ(error_text(empty, 0), "Unkown ID 0");
}
