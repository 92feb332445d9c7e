#pragma once
// A circular doubly linked list whose nodes live inside the objects they link. An empty list is a
// head whose two pointers point at itself.

struct list_node {
  list_node* next;
  list_node* prev;
};

inline void list_init(list_node* head) { head->next = head->prev = head; }

inline void list_insert_between(list_node* node, list_node* prev, list_node* next) {
  node->prev = prev;
  node->next = next;
  prev->next = node;
  next->prev = node;
}

inline void list_add_head(list_node* head, list_node* node) {
  list_insert_between(node, head, head->next);
}

inline void list_add_tail(list_node* head, list_node* node) {
  list_insert_between(node, head->prev, head);
}

inline void list_unlink(list_node* node) {
  node->prev->next = node->next;
  node->next->prev = node->prev;
  node->next = node->prev = nullptr;
}

inline bool list_is_empty(const list_node* head) { return head->next == head; }
