#pragma once
// Spare objects of one kind that every user on the calling thread shares, up to kKeep. Many
// objects that each need a few pieces now and then (the packet slots of an RTSP push, the
// interleaved frames of an RTSP connection), each with spares of its own, would keep the most
// they ever needed at once for their life, a push's largest key picture's worth; the users of a
// thread run one at a time, so the spares a burst of one of them let go serve the next one's
// burst, and no lock is needed. What is given back beyond kKeep is deleted.
#include <cstddef>
#include <new>
#include <vector>

template <class T, size_t kKeep>
class ThreadSpares {
 public:
  // A spare, or a new one (null when memory is short).
  static T* take() {
    std::vector<T*>& list = spares().list;
    if (list.empty()) return new (std::nothrow) T();
    T* p = list.back();
    list.pop_back();
    return p;
  }
  // Keeps `p` for the next take (the caller has emptied it), or deletes it.
  static void give(T* p) {
    if (p == nullptr) return;
    std::vector<T*>& list = spares().list;
    if (list.size() >= kKeep) {
      delete p;
      return;
    }
    // The list's own room is made once, so that giving back never throws.
    if (list.capacity() < kKeep) {
      try {
        list.reserve(kKeep);
      } catch (const std::bad_alloc&) {
        delete p;
        return;
      }
    }
    list.push_back(p);
  }
  // Spares the calling thread keeps (tests).
  static size_t count() { return spares().list.size(); }

 private:
  struct List {
    std::vector<T*> list;
    ~List() {
      for (T* p : list) delete p;
    }
  };
  static List& spares() {
    thread_local List list;
    return list;
  }
};
