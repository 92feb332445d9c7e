#include "net/name_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "runtime/diag.h"
#include "runtime/stopwatch.h"

struct NameResolver::Shared {
  struct Done {
    std::string host;
    int err;
    std::vector<uint32_t> addrs;
  };

  explicit Shared(Lookup fn) : lookup(std::move(fn)) {}

  const Lookup lookup;
  std::mutex mutex;
  std::condition_variable wake;
  // Under mutex from here on.
  std::deque<std::string> queue;  // names waiting for a thread
  std::deque<Done> done;          // answers the coroutine has not taken yet
  int event_fd = -1;              // -1 once closed: nothing may be written to the number then
  bool closing = false;
  int threads = 0;  // alive
  int idle = 0;     // waiting for a name
};

struct NameResolver::Pending {
  explicit Pending(int64_t now) : began_ms(now), answered(st_cond_new()) {}
  ~Pending() {
    if (answered != nullptr) st_cond_destroy(answered);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  const int64_t began_ms;
  st_cond_t answered;
  bool done = false;
  Answer answer;
};

NameResolver& NameResolver::shared() {
  static NameResolver* const resolver = new NameResolver();
  return *resolver;
}

int NameResolver::system_lookup(const std::string& host, std::vector<uint32_t>& addrs) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int err = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (err != 0) return err;
  for (const addrinfo* at = res; at != nullptr; at = at->ai_next) {
    if (at->ai_family != AF_INET || at->ai_addr == nullptr) continue;
    addrs.push_back(reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr.s_addr);
  }
  ::freeaddrinfo(res);
  return addrs.empty() ? EAI_NONAME : 0;
}

NameResolver::NameResolver(Lookup lookup, Clock clock)
    : lookup_(std::move(lookup)),
      clock_(clock ? std::move(clock) : Clock(Brennavoltique::monotonic_ms)) {}

NameResolver::~NameResolver() { stop(); }

int NameResolver::threads() const {
  if (!shared_) return 0;
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->threads;
}

NameResolver::Answer NameResolver::resolve(const std::string& host, int wait_ms) {
  Answer answer;
  if (host.empty()) {
    answer.why = "no host name";
    return answer;
  }
  in_addr dotted{};
  if (inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    answer.outcome = Outcome::Found;
    answer.addrs.push_back(dotted.s_addr);
    return answer;
  }
  const int64_t now = clock_();
  auto kept = cache_.find(host);
  if (kept != cache_.end()) {
    if (now < kept->second.until_ms) return ordered(host, kept->second.answer, now);
    cache_.erase(kept);
  }
  std::shared_ptr<Pending> pending;
  auto found = pending_.find(host);
  if (found != pending_.end()) {
    pending = found->second;
  } else {
    if (pending_.size() >= kMaxNamesInFlight) {
      answer.outcome = Outcome::Busy;
      answer.why = "too many names being looked up (" + std::to_string(kMaxNamesInFlight) + ")";
      return answer;
    }
    if (!submit(host, answer.why)) return answer;
    pending = std::make_shared<Pending>(now);
    pending_.emplace(host, pending);
    ++lookups_;
  }
  // What the caller gives, never past the lookup's own bound.
  const int64_t bound_left = pending->began_ms + kLookupBoundMs - now;
  const int64_t wait = std::min<int64_t>(wait_ms, bound_left);
  if (wait > 0 && !pending->done) {
    const st_utime_t until = st_utime() + static_cast<st_utime_t>(wait) * 1000;
    for (;;) {
      const st_utime_t t = st_utime();
      if (pending->done || t >= until) break;
      if (st_cond_timedwait(pending->answered, until - t) != 0 && errno == EINTR) {
        answer.outcome = Outcome::Interrupted;
        answer.why = "lookup interrupted";
        return answer;
      }
    }
  }
  if (pending->done) return ordered(host, pending->answer, clock_());
  answer.outcome = Outcome::TimedOut;
  const int64_t bound = wait_ms < bound_left ? wait_ms : kLookupBoundMs;
  answer.why = "no answer within " + std::to_string(std::max<int64_t>(bound, 0)) + " ms";
  return answer;
}

bool NameResolver::start() {
  if (shared_) return true;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    diag("name lookups: no eventfd (%s)", std::strerror(errno));
    return false;
  }
  event_ = st_netfd_open(fd);
  if (event_ == nullptr) {
    diag("name lookups: eventfd not taken by the scheduler (%s)", std::strerror(errno));
    ::close(fd);
    return false;
  }
  auto shared = std::make_shared<Shared>(lookup_);
  shared->event_fd = fd;
  shared_ = std::move(shared);
  stopping_ = false;
  reader_ = st_thread_create(answer_proc, this, 1, 0);
  if (reader_ == nullptr) {
    diag("name lookups: no coroutine for the answers");
    stop();
    return false;
  }
  return true;
}

bool NameResolver::submit(const std::string& host, std::string& why) {
  if (!start()) {
    why = "lookups cannot start";
    return false;
  }
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->queue.push_back(host);
  if (static_cast<size_t>(shared_->idle) >= shared_->queue.size() ||
      shared_->threads >= kMaxThreads) {
    lock.unlock();
    shared_->wake.notify_one();
    return true;
  }
  ++shared_->threads;
  try {
    std::thread([s = shared_] { run_lookups(s); }).detach();
  } catch (const std::system_error& e) {
    --shared_->threads;
    if (shared_->threads == 0) {
      // No thread will ever take it: the asker is told now rather than at the bound.
      shared_->queue.pop_back();
      why = std::string("no lookup thread (") + e.what() + ")";
      return false;
    }
  }
  return true;
}

void NameResolver::run_lookups(const std::shared_ptr<Shared>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  for (;;) {
    ++s->idle;
    s->wake.wait(lock, [&s] { return s->closing || !s->queue.empty(); });
    --s->idle;
    if (s->closing) break;
    std::string host = std::move(s->queue.front());
    s->queue.pop_front();
    lock.unlock();
    std::vector<uint32_t> addrs;
    const int err = s->lookup(host, addrs);
    lock.lock();
    if (s->closing) break;
    const bool first = s->done.empty();
    s->done.push_back(Shared::Done{std::move(host), err, std::move(addrs)});
    // Only the first answer since the coroutine last took the list is signalled: it takes the
    // whole list after reading the signal. Written under the lock, which stop() closes it under.
    if (first) {
      const uint64_t one = 1;
      ssize_t w = ::write(s->event_fd, &one, sizeof one);
      (void)w;  // a full counter cannot happen (the reader takes it down to 0); EAGAIN is harmless
    }
  }
  --s->threads;
}

void* NameResolver::answer_proc(void* self) {
  static_cast<NameResolver*>(self)->read_answers();
  return nullptr;
}

void NameResolver::read_answers() {
  std::deque<Shared::Done> batch;
  while (!stopping_) {
    uint64_t count = 0;
    // Interrupted by stop(); otherwise wakes when a lookup thread has answered.
    if (st_read(event_, &count, sizeof count, ST_UTIME_NO_TIMEOUT) < 0) {
      if (stopping_) break;
      if (errno != EINTR) {
        // No answer reaches an asker from now on: each gives up at its bound.
        diag("name lookups: cannot read answers (%s)", std::strerror(errno));
        break;
      }
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(shared_->mutex);
      batch.swap(shared_->done);
    }
    for (Shared::Done& d : batch) settle(d.host, d.err, std::move(d.addrs));
    batch.clear();
  }
}

void NameResolver::settle(const std::string& host, int err, std::vector<uint32_t> addrs) {
  auto it = pending_.find(host);
  if (it == pending_.end()) return;
  std::shared_ptr<Pending> pending = std::move(it->second);
  pending_.erase(it);
  Answer& answer = pending->answer;
  // A hosts file may name an address twice, and a name server may send any number of them.
  for (uint32_t a : addrs) {
    if (answer.addrs.size() >= kMaxAddresses) break;
    if (std::find(answer.addrs.begin(), answer.addrs.end(), a) == answer.addrs.end())
      answer.addrs.push_back(a);
  }
  if (err == 0 && !answer.addrs.empty()) {
    answer.outcome = Outcome::Found;
  } else {
    answer.addrs.clear();
    if (err == 0) err = EAI_NONAME;
    answer.outcome = Outcome::Failed;
    answer.why = gai_strerror(err);
  }
  pending->done = true;
  keep(host, answer, clock_());
  st_cond_broadcast(pending->answered);
}

void NameResolver::keep(const std::string& host, const Answer& answer, int64_t now) {
  if (cache_.size() >= kMaxCachedNames) {
    for (auto it = cache_.begin(); it != cache_.end();)
      it = now >= it->second.until_ms ? cache_.erase(it) : std::next(it);
    // Names come from the settings, so a full cache of live entries is not expected; one goes.
    if (cache_.size() >= kMaxCachedNames) cache_.erase(cache_.begin());
  }
  const int64_t life = answer.outcome == Outcome::Found ? kAnswerLifeMs : kFailureLifeMs;
  cache_[host] = Kept{answer, now + life};
}

NameResolver::Answer NameResolver::ordered(const std::string& host, Answer answer, int64_t now) {
  auto it = failing_.find(host);
  if (it == failing_.end() || answer.outcome != Outcome::Found) return answer;
  std::vector<Failing>& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(),
                            [now](const Failing& f) { return now >= f.until_ms; }),
             list.end());
  if (list.empty()) {
    failing_.erase(it);
    return answer;
  }
  // 0 for an address that has not failed lately, else 1 + its place among the failures (oldest
  // first). Handed out by rank: the ones that answer in the resolver's order, then the ones that
  // failed, the one that failed longer ago first, as it is the likelier to be back.
  const auto rank = [&list](uint32_t a) {
    const auto at =
        std::find_if(list.begin(), list.end(), [a](const Failing& f) { return f.addr == a; });
    return at == list.end() ? size_t{0} : static_cast<size_t>(at - list.begin()) + 1;
  };
  std::stable_sort(answer.addrs.begin(), answer.addrs.end(),
                   [&rank](uint32_t x, uint32_t y) { return rank(x) < rank(y); });
  return answer;
}

void NameResolver::failed(const std::string& host, uint32_t addr) {
  in_addr dotted{};
  if (host.empty() || inet_pton(AF_INET, host.c_str(), &dotted) == 1) return;
  const int64_t now = clock_();
  auto it = failing_.find(host);
  if (it == failing_.end()) {
    if (failing_.size() >= kMaxCachedNames) {
      for (auto f = failing_.begin(); f != failing_.end();) {
        const bool stale = std::all_of(f->second.begin(), f->second.end(),
                                       [now](const Failing& x) { return now >= x.until_ms; });
        f = stale ? failing_.erase(f) : std::next(f);
      }
      if (failing_.size() >= kMaxCachedNames) failing_.erase(failing_.begin());
    }
    it = failing_.emplace(host, std::vector<Failing>()).first;
  }
  std::vector<Failing>& list = it->second;
  // Kept oldest first: an address that fails again moves to the end.
  list.erase(
      std::remove_if(list.begin(), list.end(), [addr](const Failing& f) { return f.addr == addr; }),
      list.end());
  if (list.size() >= kMaxAddresses) list.erase(list.begin());
  list.push_back(Failing{addr, now + kAnswerLifeMs});
}

void NameResolver::stop() {
  if (!shared_) return;
  std::shared_ptr<Shared> shared = shared_;
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->closing = true;
    shared->queue.clear();
  }
  shared->wake.notify_all();
  stopping_ = true;
  if (reader_ != nullptr) {
    st_thread_interrupt(reader_);
    st_thread_join(reader_, nullptr);
    reader_ = nullptr;
  }
  {
    // Under the lock: a lookup thread that returns now finds `closing` and writes nothing.
    std::lock_guard<std::mutex> lock(shared->mutex);
    st_netfd_close(event_);
    event_ = nullptr;
    shared->event_fd = -1;
  }
  shared_.reset();
  for (auto& [host, pending] : pending_) {
    pending->done = true;
    pending->answer.outcome = Outcome::Failed;
    pending->answer.why = "lookups stopped";
    st_cond_broadcast(pending->answered);
  }
  pending_.clear();
}
