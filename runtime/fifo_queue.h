#pragma once
// A first-in first-out queue over a vector and the index of its front. Every connection has a
// few queues that stay empty for most or all of its life (a publisher's send queue, the restamps
// of a player that never catches up): an empty std::deque holds a 512-byte block from the moment
// it is made, this holds nothing until its first entry. Taking the front moves nothing; the
// entries already taken leave the vector in one move once they are half of it, so each entry is
// moved at most once more on average.
#include <cstddef>
#include <utility>
#include <vector>

template <typename T>
class FifoQueue {
 public:
  using iterator = typename std::vector<T>::iterator;
  using const_iterator = typename std::vector<T>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  const T& front() const { return items_[head_]; }
  T& back() { return items_.back(); }
  const T& back() const { return items_.back(); }
  T& operator[](size_t i) { return items_[head_ + i]; }
  const T& operator[](size_t i) const { return items_[head_ + i]; }
  void push_back(const T& item) { items_.push_back(item); }
  void push_back(T&& item) { items_.push_back(std::move(item)); }

  void pop_front() {
    ++head_;
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= kLeastMove && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }

  // Keeps the room of a queue that stays small; the room a burst grew goes with it, as a deque
  // gives its blocks back while it drains.
  void clear() {
    if (items_.capacity() > kKeptRoom)
      std::vector<T>().swap(items_);
    else
      items_.clear();
    head_ = 0;
  }

  // Entries the queue has room for without allocating (0 for one never used).
  size_t capacity() const { return items_.capacity(); }

  void swap(FifoQueue& other) {
    items_.swap(other.items_);
    std::swap(head_, other.head_);
  }

  iterator begin() { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  // Entries taken from the front before the taken ones are moved out at once.
  static constexpr size_t kLeastMove = 32;
  // Entries a queue keeps room for once it is empty.
  static constexpr size_t kKeptRoom = 64;

 private:
  std::vector<T> items_;
  size_t head_ = 0;
};
