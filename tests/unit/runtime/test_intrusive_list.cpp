/*
 * Checks a circular doubly linked list whose empty head links to itself: adding at both ends, the
 * links each way, and unlinking back to empty.
 */
#include <gtest/gtest.h>

#include "runtime/intrusive_list.h"

TEST(IntrusiveList, HeadTailAndUnlink) {
  list_node head, a, b, c;
  list_init(&head);
  EXPECT_TRUE(list_is_empty(&head));
  list_add_tail(&head, &b);
  list_add_head(&head, &a);
  list_add_tail(&head, &c);
  EXPECT_EQ(head.next, &a);
  EXPECT_EQ(a.next, &b);
  EXPECT_EQ(b.next, &c);
  EXPECT_EQ(c.next, &head);
  EXPECT_EQ(head.prev, &c);
  list_unlink(&b);
  EXPECT_EQ(a.next, &c);
  EXPECT_EQ(c.prev, &a);
  // Unlinking also clears the removed node's own next pointer.
  EXPECT_EQ(b.next, nullptr);
  list_unlink(&a);
  list_unlink(&c);
  EXPECT_TRUE(list_is_empty(&head));
  EXPECT_EQ(head.prev, &head);
}
