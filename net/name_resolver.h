#pragma once
// Host names looked up off the server's thread. getaddrinfo blocks its caller for as long as the
// resolver takes: milliseconds when it answers, seconds per retry when it does not, for ever with
// a broken set-up. On the one event thread that would stall every connection, so lookups run on a
// few lookup OS threads, and each answer comes back to the coroutine world through an eventfd
// that a coroutine of ours reads (as storage/file_jobs.h brings its completions back).
//
// Waiting: a coroutine that asks for a name waits (a coroutine wait, the rest of the server runs)
// at most the time it gives, and never past kLookupBoundMs from the start of the lookup it waits
// for: an asker that comes later to a lookup that has been hanging that long fails at once. An
// interrupted wait (the owner's stop) ends at once.
//
// Bounds: one lookup per name at a time, however many coroutines wait for it; at most
// kMaxThreads lookup threads, started as lookups need them; at most kMaxNamesInFlight names being
// looked up or waiting for a thread, past which a new name fails at once.
//
// Cache: an answer is kept kAnswerLifeMs, a failure kFailureLifeMs (shorter: the name may be
// fixed soon, and a resolver's outage must not be remembered long). Dotted IPv4 addresses are
// read in place and never looked up.
//
// Addresses: an answer holds every IPv4 address of the name (at most kMaxAddresses), in the
// resolver's order, so that a connect can go on to the next when one is down: round-robin names
// with one node down are the normal case for the services we call. A caller whose connect to one
// of them failed says so (failed()): that address is handed out after the others for
// kAnswerLifeMs, so a node that is down costs one caller its time-out, not every caller. A caller
// that reached none of them says so too (forget()): the name's kept answer goes, so the next asker
// looks it up again and finds a service that has moved at once rather than after the answer's
// lifetime. An answer that still leads somewhere is kept, so a name server that is down meanwhile
// costs nothing while one of the name's nodes answers.
//
// Threads: the lookup threads are detached, so one blocked in the C library holds up neither
// stop() nor the process's exit. What they share with us is owned jointly, and the eventfd is
// closed under the lock they write it under: an answer that comes after stop() is dropped, never
// written to a descriptor number the process has reused.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

class NameResolver {
 public:
  // Runs on a lookup thread: 0 with `addrs` filled (IPv4, network order, the resolver's order),
  // else a getaddrinfo error (EAI_*), which gai_strerror names.
  using Lookup = std::function<int(const std::string& host, std::vector<uint32_t>& addrs)>;
  // Milliseconds of a monotonic clock: the start of a lookup, the age of a cached answer.
  using Clock = std::function<int64_t()>;

  enum class Outcome { Found, Failed, TimedOut, Busy, Interrupted };
  struct Answer {
    Outcome outcome = Outcome::Failed;
    // When Found: one or more, network order, at most kMaxAddresses, none twice; the ones that
    // failed a connect lately last.
    std::vector<uint32_t> addrs;
    std::string why;  // what a log line says when not Found
  };

  static constexpr int kMaxThreads = 4;
  static constexpr size_t kMaxNamesInFlight = 32;
  // A resolver that has not answered in this long has lost a whole round of the C library's
  // default retry (5 s): the asker is better told now than after the next round.
  static constexpr int64_t kLookupBoundMs = 5000;
  static constexpr int64_t kAnswerLifeMs = 60000;
  static constexpr int64_t kFailureLifeMs = 5000;
  static constexpr size_t kMaxCachedNames = 256;
  // Addresses kept of one name: a connect tries each in turn within one time-out, so more would
  // each get too short a share of it; the resolver's first ones are its preferred.
  static constexpr size_t kMaxAddresses = 8;

  // The server's resolver over getaddrinfo and the process's monotonic clock; never destroyed,
  // so nothing at the process's exit waits for a lookup thread.
  static NameResolver& shared();
  // The C library's lookup of the IPv4 addresses of a name (what shared() runs).
  static int system_lookup(const std::string& host, std::vector<uint32_t>& addrs);

  explicit NameResolver(Lookup lookup = system_lookup, Clock clock = Clock());
  ~NameResolver();
  NameResolver(const NameResolver&) = delete;
  NameResolver& operator=(const NameResolver&) = delete;

  // From a coroutine: the address of `host` (a dotted address or a name), waiting for a lookup at
  // most wait_ms (none when 0 or less) and never past the lookup's own bound.
  Answer resolve(const std::string& host, int wait_ms);
  // A connect to `addr` (network order), an address resolve() gave for `host`, failed: `addr` is
  // handed out after the others for kAnswerLifeMs from now. Nothing for a dotted address.
  void failed(const std::string& host, uint32_t addr);
  // No address of `host` could be reached: its kept answer goes, and the next asker looks it up.
  void forget(const std::string& host) { cache_.erase(host); }
  // Wakes every waiter with a failure, ends the answer coroutine and closes the eventfd; lookup
  // threads end when their lookup returns, without being waited for. Later lookups start afresh.
  void stop();

  // ---- figures (event thread)
  uint64_t lookups_started() const { return lookups_; }
  size_t names_in_flight() const { return pending_.size(); }
  int threads() const;

 private:
  struct Shared;  // what the lookup threads share with us
  struct Pending;

  bool start();
  // The body of a lookup thread: names from the queue until the resolver stops. It touches
  // nothing but what it shares with the resolver.
  static void run_lookups(const std::shared_ptr<Shared>& s);
  bool submit(const std::string& host, std::string& why);
  void keep(const std::string& host, const Answer& answer, int64_t now);
  static void* answer_proc(void* self);
  void read_answers();
  void settle(const std::string& host, int err, std::vector<uint32_t> addrs);
  // The answer as handed out: the addresses that failed a connect lately moved last.
  Answer ordered(const std::string& host, Answer answer, int64_t now);

  Lookup lookup_;
  Clock clock_;
  std::shared_ptr<Shared> shared_;  // null while stopped
  st_netfd_t event_ = nullptr;
  st_thread_t reader_ = nullptr;
  bool stopping_ = false;
  std::unordered_map<std::string, std::shared_ptr<Pending>> pending_;
  struct Kept {
    Answer answer;
    int64_t until_ms;
  };
  std::unordered_map<std::string, Kept> cache_;
  // Per name, the addresses whose connect failed lately and until when they go last; bounded like
  // the cache.
  struct Failing {
    uint32_t addr;
    int64_t until_ms;
  };
  std::unordered_map<std::string, std::vector<Failing>> failing_;
  uint64_t lookups_ = 0;
};
