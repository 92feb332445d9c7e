#include "storage/gather_spares.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

namespace {

constexpr size_t kSteps = [] {
  size_t n = 0;
  for (size_t r = GatherSpares::kFirst; r <= GatherSpares::kLast; r *= 2) ++n;
  return n;
}();

// Set once the thread's lists are gone: a packager or file job that ends while the thread is
// being torn down (a static's destructor after the thread's own) gets no spare and keeps none.
// Trivially destructible, so it outlives every object of the thread.
thread_local bool t_gone = false;

struct Lists {
  std::vector<std::string> by_step[kSteps];
  // The fewest spares of each room that waited since the last review.
  size_t fewest[kSteps] = {};
  size_t takes = 0;
  ~Lists() { t_gone = true; }
};

// Frees the spares that no regrow needed since the last review.
void review_lists(Lists& l) {
  for (size_t step = 0; step < kSteps; ++step) {
    std::vector<std::string>& list = l.by_step[step];
    list.resize(list.size() - std::min(l.fewest[step], list.size()));
    l.fewest[step] = list.size();
  }
  l.takes = 0;
}

// The calling thread's lists; null once they are gone.
Lists* lists() {
  if (t_gone) return nullptr;
  thread_local Lists l;
  return &l;
}

// The list of `l` that keeps rooms of exactly `room` bytes, or null for a room of no step.
std::vector<std::string>* list_for(Lists* l, size_t room) {
  if (l == nullptr) return nullptr;
  size_t step = 0;
  for (size_t r = GatherSpares::kFirst; r <= GatherSpares::kLast; r *= 2, ++step)
    if (r == room) return &l->by_step[step];
  return nullptr;
}

}  // namespace

void GatherSpares::regrow(std::string& s, size_t room) {
  if (room < s.size()) room = s.size();
  Lists* l = lists();
  if (l != nullptr && ++l->takes >= kReviewTakes) review_lists(*l);
  std::string grown;
  std::vector<std::string>* list = list_for(l, room);
  if (list != nullptr && !list->empty()) {
    grown.swap(list->back());
    list->pop_back();
    size_t& fewest = l->fewest[size_t(list - l->by_step)];
    fewest = std::min(fewest, list->size());
  } else {
    if (list != nullptr) l->fewest[size_t(list - l->by_step)] = 0;
    grown.reserve(room);
  }
  // Within its room: the copy allocates nothing.
  grown.assign(s);
  s.swap(grown);
  give(std::move(grown));
}

void GatherSpares::give(std::string&& s) {
  std::string room = std::move(s);
  s.clear();
  std::vector<std::string>* list = list_for(lists(), room.capacity());
  if (list == nullptr || list->size() >= kKeep) return;
  // The list's own room is made once, so that giving back never throws.
  if (list->capacity() < kKeep) {
    try {
      list->reserve(kKeep);
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  room.clear();
  list->push_back(std::move(room));
}

void GatherSpares::review() {
  if (Lists* l = lists()) review_lists(*l);
}

size_t GatherSpares::count(size_t room) {
  const std::vector<std::string>* list = list_for(lists(), room);
  return list == nullptr ? 0 : list->size();
}
