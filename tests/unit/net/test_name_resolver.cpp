// Host names looked up off the event thread: a waiter gives up at its bound while the rest of the
// coroutines run, waiters of one name share one lookup, answers and failures are kept for their
// lifetimes, and neither a flood of askers nor a lookup that never returns holds more than the
// bounded threads and names, or holds up the stop.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <st.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/name_resolver.h"

using Outcome = NameResolver::Outcome;
using Addrs = std::vector<uint32_t>;

namespace {

uint32_t dotted_ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

// A resolver under the test's hand: a name's lookup returns once the test has given its reply
// (at once when the reply was given before). A name never given one does not answer. The state
// is shared with the lookup threads, which may outlive the test's objects.
class FakeDns {
 public:
  struct Reply {
    int err = 0;
    std::vector<uint32_t> addrs;
  };

  NameResolver::Lookup lookup() const {
    std::shared_ptr<State> s = state_;
    return [s](const std::string& host, std::vector<uint32_t>& addrs) {
      std::unique_lock<std::mutex> lock(s->mutex);
      ++s->calls[host];
      ++s->blocked;
      s->changed.wait(lock, [&] { return s->released || s->replies.count(host) > 0; });
      --s->blocked;
      ++s->returned;
      if (s->replies.count(host) == 0) return EAI_AGAIN;
      addrs = s->replies[host].addrs;
      return s->replies[host].err;
    };
  }
  void reply(const std::string& host, Reply r) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->replies[host] = r;
    }
    state_->changed.notify_all();
  }
  // Every lookup still blocked returns (a failure), and every later one at once.
  void release_all() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->released = true;
    }
    state_->changed.notify_all();
  }
  int calls(const std::string& host) const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->calls.find(host);
    return it == state_->calls.end() ? 0 : it->second;
  }
  int total_calls() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    int n = 0;
    for (const auto& [host, count] : state_->calls) n += count;
    return n;
  }
  int blocked() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->blocked;
  }
  int returned() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->returned;
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Reply> replies;
    std::map<std::string, int> calls;
    int blocked = 0;
    int returned = 0;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Lets the coroutines run until cond holds; the bound only keeps a hang from lasting.
template <class F>
bool run_until(F cond, int limit_ms = 30000) {
  const st_utime_t end = st_utime() + static_cast<st_utime_t>(limit_ms) * 1000;
  while (!cond()) {
    if (st_utime() >= end) return false;
    st_usleep(1000);
  }
  return true;
}

// One asker on a coroutine of its own.
struct Asker {
  Asker(NameResolver* r, std::string h, int wait)
      : resolver(r), host(std::move(h)), wait_ms(wait) {}

  NameResolver* resolver;
  std::string host;
  int wait_ms;
  bool done = false;
  NameResolver::Answer answer;
  st_thread_t thread = nullptr;

  static void* run(void* self) {
    Asker* a = static_cast<Asker*>(self);
    a->answer = a->resolver->resolve(a->host, a->wait_ms);
    a->done = true;
    return nullptr;
  }
  void start() { thread = st_thread_create(run, this, 1, 0); }
  void join() {
    if (thread != nullptr) st_thread_join(thread, nullptr);
    thread = nullptr;
  }
};

// Counts its turns until told to end: proof that the scheduler ran while an asker waited.
struct Ticker {
  int ticks = 0;
  bool halt = false;
  st_thread_t thread = nullptr;

  static void* run(void* self) {
    Ticker* t = static_cast<Ticker*>(self);
    while (!t->halt) {
      ++t->ticks;
      st_usleep(5 * 1000);
    }
    return nullptr;
  }
  void start() { thread = st_thread_create(run, this, 1, 0); }
  void stop() {
    halt = true;
    st_thread_join(thread, nullptr);
  }
};

class NameResolverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(st_init(), 0); }
  void TearDown() override {
    resolver_.reset();
    dns_.release_all();
  }
  NameResolver& resolver() { return *resolver_; }
  void advance(int64_t ms) { *now_ += ms; }
  // The resolver has taken every answer its threads gave.
  bool settled() {
    return run_until([&] { return resolver_->names_in_flight() == 0; });
  }

  FakeDns dns_;
  std::shared_ptr<int64_t> now_ = std::make_shared<int64_t>(1000000);
  std::unique_ptr<NameResolver> resolver_ =
      std::make_unique<NameResolver>(dns_.lookup(), [now = now_] { return *now; });
};

TEST_F(NameResolverTest, DottedAddressesAndEmptyNamesNeverReachTheLookup) {
  struct Row {
    const char* host;
    Outcome outcome;
    Addrs addrs;
  } rows[] = {
      {"127.0.0.1", Outcome::Found, {dotted_ip("127.0.0.1")}},
      {"10.1.2.3", Outcome::Found, {dotted_ip("10.1.2.3")}},
      {"", Outcome::Failed, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    const NameResolver::Answer a = resolver().resolve(r.host, 1000);
    EXPECT_EQ(a.outcome, r.outcome);
    EXPECT_EQ(a.addrs, r.addrs);
  }
  EXPECT_EQ(dns_.total_calls(), 0);
  EXPECT_EQ(resolver().lookups_started(), 0u);
  EXPECT_EQ(resolver().threads(), 0) << "no thread started for what needs no lookup";
}

// The fault of a lookup on the event thread: one resolver that does not answer stops everything.
// Here an asker of a name that never answers waits while the other coroutines run and other names
// are answered, and one that offers a short wait gives up at it with a reason.
TEST_F(NameResolverTest, AWaiterGivesUpAtItsBoundWhileOthersRun) {
  dns_.reply("alive.example", {0, {dotted_ip("192.0.2.7")}});
  Ticker ticker;
  ticker.start();
  Asker dead(&resolver(), "dead.example", 60000);
  dead.start();
  ASSERT_TRUE(run_until([&] { return dns_.blocked() == 1; }));
  const int ticks = ticker.ticks;
  const NameResolver::Answer alive = resolver().resolve("alive.example", 10000);
  EXPECT_EQ(alive.outcome, Outcome::Found) << alive.why;
  EXPECT_EQ(alive.addrs, Addrs{dotted_ip("192.0.2.7")});
  const NameResolver::Answer brief = resolver().resolve("silent.example", 200);
  EXPECT_EQ(brief.outcome, Outcome::TimedOut);
  EXPECT_EQ(brief.why, "no answer within 200 ms");
  EXPECT_GT(ticker.ticks, ticks) << "nothing else ran while the askers waited";
  EXPECT_FALSE(dead.done);
  st_thread_interrupt(dead.thread);
  dead.join();
  ticker.stop();
  EXPECT_EQ(dns_.blocked(), 2) << "the lookups themselves are still out";
}

TEST_F(NameResolverTest, WaitersOfOneNameShareOneLookup) {
  std::vector<Asker> askers(40, Asker(&resolver(), "svc.example", 60000));
  for (Asker& a : askers) a.start();
  ASSERT_TRUE(run_until([&] { return dns_.blocked() == 1; }));
  st_usleep(20 * 1000);  // every asker has had its turn to ask
  for (const Asker& a : askers) EXPECT_FALSE(a.done);
  dns_.reply("svc.example", {0, {dotted_ip("198.51.100.1")}});
  for (Asker& a : askers) a.join();
  for (const Asker& a : askers) {
    EXPECT_EQ(a.answer.outcome, Outcome::Found) << a.answer.why;
    EXPECT_EQ(a.answer.addrs, Addrs{dotted_ip("198.51.100.1")});
  }
  EXPECT_EQ(dns_.calls("svc.example"), 1);
  EXPECT_EQ(resolver().lookups_started(), 1u);
  EXPECT_EQ(resolver().threads(), 1);
}

// An answer serves later askers for its lifetime, a failure for a shorter one; past it the name is
// looked up again.
TEST_F(NameResolverTest, AnswersAndFailuresAreKeptForTheirLifetimes) {
  struct Row {
    const char* host;
    FakeDns::Reply reply;
    Outcome outcome;
    int64_t life_ms;
  } rows[] = {
      {"kept.example", {0, {dotted_ip("203.0.113.5")}}, Outcome::Found, NameResolver::kAnswerLifeMs},
      {"gone.example", {EAI_NONAME, {}}, Outcome::Failed, NameResolver::kFailureLifeMs},
  };
  EXPECT_LT(NameResolver::kFailureLifeMs, NameResolver::kAnswerLifeMs);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    dns_.reply(r.host, r.reply);
    const NameResolver::Answer first = resolver().resolve(r.host, 10000);
    EXPECT_EQ(first.outcome, r.outcome);
    EXPECT_EQ(first.addrs, r.reply.addrs);
    if (r.reply.err != 0) {
      EXPECT_EQ(first.why, gai_strerror(r.reply.err));
    }
    advance(r.life_ms - 1);
    const NameResolver::Answer kept = resolver().resolve(r.host, 10000);
    EXPECT_EQ(kept.outcome, r.outcome);
    EXPECT_EQ(kept.addrs, r.reply.addrs);
    EXPECT_EQ(kept.why, first.why);
    EXPECT_EQ(dns_.calls(r.host), 1) << "asked again within the lifetime";
    advance(1);
    dns_.reply(r.host, {0, {dotted_ip("203.0.113.9")}});
    const NameResolver::Answer fresh = resolver().resolve(r.host, 10000);
    EXPECT_EQ(fresh.outcome, Outcome::Found);
    EXPECT_EQ(fresh.addrs, Addrs{dotted_ip("203.0.113.9")});
    EXPECT_EQ(dns_.calls(r.host), 2) << "not asked again past the lifetime";
  }
}

TEST_F(NameResolverTest, ALateAnswerServesTheNextAsker) {
  const NameResolver::Answer early = resolver().resolve("slow.example", 50);
  EXPECT_EQ(early.outcome, Outcome::TimedOut);
  dns_.reply("slow.example", {0, {dotted_ip("192.0.2.44")}});
  ASSERT_TRUE(settled());
  const NameResolver::Answer next = resolver().resolve("slow.example", 10000);
  EXPECT_EQ(next.outcome, Outcome::Found);
  EXPECT_EQ(next.addrs, Addrs{dotted_ip("192.0.2.44")});
  EXPECT_EQ(dns_.calls("slow.example"), 1);
}

// Every address of a name is handed out, in the resolver's order, each once, at most
// kMaxAddresses; a lookup that succeeds with no address is a failure.
TEST_F(NameResolverTest, EveryAddressOfANameIsHandedOut) {
  Addrs many;
  for (int i = 1; i <= 12; ++i) many.push_back(dotted_ip(("192.0.2." + std::to_string(i)).c_str()));
  const Addrs first_eight(many.begin(), many.begin() + NameResolver::kMaxAddresses);
  struct Row {
    const char* host;
    Addrs reply;
    Outcome outcome;
    Addrs handed;
  } rows[] = {
      {"two.example",
       {dotted_ip("127.0.0.2"), dotted_ip("127.0.0.3")},
       Outcome::Found,
       {dotted_ip("127.0.0.2"), dotted_ip("127.0.0.3")}},
      {"twice.example",
       {dotted_ip("10.0.0.9"), dotted_ip("10.0.0.1"), dotted_ip("10.0.0.9")},
       Outcome::Found,
       {dotted_ip("10.0.0.9"), dotted_ip("10.0.0.1")}},
      {"many.example", many, Outcome::Found, first_eight},
      {"none.example", {}, Outcome::Failed, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.host);
    dns_.reply(r.host, {0, r.reply});
    const NameResolver::Answer a = resolver().resolve(r.host, 10000);
    EXPECT_EQ(a.outcome, r.outcome) << a.why;
    EXPECT_EQ(a.addrs, r.handed);
    EXPECT_EQ(resolver().resolve(r.host, 10000).addrs, r.handed) << "the kept answer differs";
  }
}

// A connect to one of a name's addresses failed: that address is handed out after the others for
// an answer's lifetime from its failure, so that a node that is down costs one caller its time-out,
// not each. Of two that failed, the one that failed longer ago leads: it is the likelier to be
// back. The kept answer serves on meanwhile, so a name server that is down costs nothing.
TEST_F(NameResolverTest, AnAddressWhoseConnectFailedIsHandedOutLast) {
  const uint32_t a = dotted_ip("127.0.0.2"), b = dotted_ip("127.0.0.3"), c = dotted_ip("127.0.0.4");
  dns_.reply("svc.example", {0, {a, b, c}});
  EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, (Addrs{a, b, c}));
  struct Step {
    uint32_t failed;
    Addrs handed;
  } steps[] = {{b, {a, c, b}}, {c, {a, b, c}}, {a, {b, c, a}}};
  for (const Step& s : steps) {
    resolver().failed("svc.example", s.failed);
    EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, s.handed);
    advance(10);
  }
  EXPECT_EQ(dns_.calls("svc.example"), 1)
      << "looked up again while the kept answer leads somewhere";
  advance(NameResolver::kAnswerLifeMs - 20);
  EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, (Addrs{b, c, a}))
      << "the times of b and c are up, a's is not";
  advance(10);
  EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, (Addrs{a, b, c}));
  // Dotted addresses are not names: nothing is kept of them.
  resolver().failed("127.0.0.2", a);
  EXPECT_EQ(resolver().resolve("127.0.0.2", 10000).addrs, Addrs{a});
  EXPECT_EQ(dns_.calls("127.0.0.2"), 0);
}

// No address of a name could be reached: the next asker looks it up again, and finds a service
// that moved at once rather than after the answer's lifetime. Other names keep their answers.
TEST_F(NameResolverTest, AForgottenNameIsLookedUpByTheNextAsker) {
  const uint32_t old_home = dotted_ip("127.0.0.2"), new_home = dotted_ip("198.51.100.7");
  dns_.reply("svc.example", {0, {old_home}});
  dns_.reply("other.example", {0, {old_home}});
  EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, Addrs{old_home});
  EXPECT_EQ(resolver().resolve("other.example", 10000).addrs, Addrs{old_home});
  dns_.reply("svc.example", {0, {new_home}});
  dns_.reply("other.example", {0, {new_home}});
  EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, Addrs{old_home}) << "kept";
  resolver().failed("svc.example", old_home);
  resolver().forget("svc.example");
  EXPECT_EQ(resolver().resolve("svc.example", 10000).addrs, Addrs{new_home});
  EXPECT_EQ(dns_.calls("svc.example"), 2);
  EXPECT_EQ(resolver().resolve("other.example", 10000).addrs, Addrs{old_home});
  EXPECT_EQ(dns_.calls("other.example"), 1);
}

// A lookup hanging past its own bound fails every later asker at once, whatever wait it offers,
// and is not started again while it hangs: a flood of checks against a dead resolver costs
// neither a wait each nor a lookup each.
TEST_F(NameResolverTest, ALookupPastItsBoundFailsLaterAskersAtOnce) {
  Asker first(&resolver(), "hung.example", 60000);
  first.start();
  ASSERT_TRUE(run_until([&] { return dns_.blocked() == 1; }));
  advance(NameResolver::kLookupBoundMs);
  std::vector<Asker> later(20, Asker(&resolver(), "hung.example", 60000));
  for (Asker& a : later) a.start();
  st_usleep(20 * 1000);
  for (Asker& a : later) {
    EXPECT_TRUE(a.done) << "waited although the lookup is past its bound";
    if (!a.done) st_thread_interrupt(a.thread);
    a.join();
    EXPECT_EQ(a.answer.outcome, Outcome::TimedOut);
    EXPECT_EQ(a.answer.why, "no answer within 5000 ms");
  }
  EXPECT_EQ(dns_.calls("hung.example"), 1);
  // The first asker's wait was taken before the clock moved; it ends at the same bound in the
  // scheduler's time, or at its interrupt.
  st_thread_interrupt(first.thread);
  first.join();
  EXPECT_NE(first.answer.outcome, Outcome::Found);
}

TEST_F(NameResolverTest, NamesInFlightAndThreadsAreBounded) {
  std::vector<std::string> names;
  for (size_t i = 0; i < NameResolver::kMaxNamesInFlight; ++i)
    names.push_back("n" + std::to_string(i) + ".example");
  for (const std::string& n : names)
    EXPECT_EQ(resolver().resolve(n, 1).outcome, Outcome::TimedOut) << n;
  ASSERT_TRUE(run_until([&] { return dns_.blocked() == NameResolver::kMaxThreads; }));
  const NameResolver::Answer more = resolver().resolve("one-more.example", 60000);
  EXPECT_EQ(more.outcome, Outcome::Busy);
  EXPECT_EQ(more.why, "too many names being looked up (32)");
  // Askers of names already in flight are not refused: they wait for the lookup that is out.
  EXPECT_EQ(resolver().resolve(names[0], 1).outcome, Outcome::TimedOut);
  st_usleep(20 * 1000);
  EXPECT_EQ(resolver().threads(), NameResolver::kMaxThreads);
  EXPECT_EQ(dns_.total_calls(), NameResolver::kMaxThreads) << "the rest wait for a thread";
  EXPECT_EQ(resolver().lookups_started(), NameResolver::kMaxNamesInFlight);
  // Once the stuck lookups return, the queued names get their turns and the room comes back.
  dns_.release_all();
  ASSERT_TRUE(settled());
  EXPECT_EQ(dns_.total_calls(), static_cast<int>(NameResolver::kMaxNamesInFlight));
  dns_.reply("one-more.example", {0, {dotted_ip("192.0.2.99")}});
  EXPECT_EQ(resolver().resolve("one-more.example", 10000).outcome, Outcome::Found);
}

// The owner's stop interrupts a coroutine waiting for a name: it ends at once.
TEST_F(NameResolverTest, AnInterruptedWaitEndsAtOnce) {
  Asker a(&resolver(), "stuck.example", 60000);
  a.start();
  ASSERT_TRUE(run_until([&] { return dns_.blocked() == 1; }));
  st_usleep(10 * 1000);
  ASSERT_FALSE(a.done);
  st_thread_interrupt(a.thread);
  a.join();
  EXPECT_EQ(a.answer.outcome, Outcome::Interrupted);
}

// The process's stop must not wait for a lookup blocked in the C library: the resolver goes while
// its thread is still blocked, and the thread's late return touches nothing that went with it.
TEST_F(NameResolverTest, StoppingDoesNotWaitForAStuckLookup) {
  Asker waiting(&resolver(), "stuck.example", 60000);
  waiting.start();
  ASSERT_TRUE(run_until([&] { return dns_.blocked() == 1; }));
  resolver().stop();
  waiting.join();
  EXPECT_EQ(waiting.answer.outcome, Outcome::Failed);
  EXPECT_EQ(waiting.answer.why, "lookups stopped");
  resolver_.reset();
  EXPECT_EQ(dns_.blocked(), 1) << "the stop waited for the lookup";
  dns_.release_all();
  ASSERT_TRUE(run_until([&] { return dns_.returned() == 1; }));
}

}  // namespace
