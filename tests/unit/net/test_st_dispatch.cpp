// The coroutine library's epoll dispatch as we build it (scripts/st-patches): a wake-up reaches
// only the waiters of descriptors that fired, a descriptor stays in the epoll set between waits,
// and none of that may leak an event to a waiter that did not ask for it: read and write waiters
// on one descriptor, time-outs, interrupts, closing a descriptor and reusing its number. A sleep
// under a whole millisecond waits in epoll_wait instead of spinning it with zero time-outs.
#include <gtest/gtest.h>

#include <poll.h>
#include <st.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "unit/net/net_test_util.h"

using namespace nettest;

// The library calls these through the process's symbol table, so the test counts them here and
// passes them on to the kernel.
namespace {
long g_epoll_ctl_calls = 0;
long g_epoll_wait_calls = 0;
long g_epoll_wait_zero_calls = 0;  // with a zero time-out
int g_epoll_wait_longest = -1;     // the longest time-out asked for, in ms (-1: none or forever)
// Zero time-out waits with no sleep between them: the current run and the longest since reset.
// Spinning is a run of them; a wake that gathers its arrivals checks once, sleeps out the rest of
// its period and checks again, two zero waits a sleep apart.
long g_zero_run = 0;
long g_zero_run_longest = 0;
}  // namespace

extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
  g_zero_run = 0;
  return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

extern "C" int epoll_ctl(int epfd, int op, int fd, struct epoll_event* ev) noexcept {
  ++g_epoll_ctl_calls;
  return static_cast<int>(syscall(SYS_epoll_ctl, epfd, op, fd, ev));
}

extern "C" int epoll_wait(int epfd, struct epoll_event* evs, int maxevents, int timeout) {
  ++g_epoll_wait_calls;
  if (timeout == 0) {
    ++g_epoll_wait_zero_calls;
    g_zero_run_longest = std::max(g_zero_run_longest, ++g_zero_run);
  } else {
    g_zero_run = 0;
  }
  if (timeout > g_epoll_wait_longest) g_epoll_wait_longest = timeout;
  return static_cast<int>(syscall(SYS_epoll_wait, epfd, evs, maxevents, timeout));
}

namespace {

// Lets every runnable coroutine run and the dispatcher go round a few times.
void settle() { st_usleep(5 * 1000); }

// A connected pair: `st` is the end the coroutines wait on, `peer` a plain descriptor the test
// writes to and reads from.
struct Pair {
  st_netfd_t st = nullptr;
  int peer = -1;
  Pair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return;
    st = st_netfd_open_socket(sv[0]);
    peer = sv[1];
  }
  ~Pair() {
    if (st) st_netfd_close(st);
    if (peer >= 0) ::close(peer);
  }
  int fd() const { return st_netfd_fileno(st); }
  void poke() const { ASSERT_EQ(::write(peer, "x", 1), 1); }
  // Fills the waited end's send buffer, so that a write waiter has to wait.
  void fill() const {
    std::vector<char> junk(65536, 'j');
    while (::write(fd(), junk.data(), junk.size()) > 0) {
    }
  }
  void drain_peer() const {
    std::vector<char> buf(65536);
    while (recv(peer, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
    }
  }
};

// One poll in its own coroutine: the result, errno and the revents of each entry are kept.
struct Waiter {
  std::vector<pollfd> pds;
  st_netfd_t nfd = nullptr;  // set: st_netfd_poll on it with pds[0].events
  st_utime_t timeout = ST_UTIME_NO_TIMEOUT;
  bool done = false;
  int rc = 0;
  int err = 0;
  st_thread_t thread = nullptr;

  static void* run(void* arg) {
    Waiter* w = static_cast<Waiter*>(arg);
    if (w->nfd) {
      w->rc = st_netfd_poll(w->nfd, w->pds[0].events, w->timeout);
    } else {
      w->rc = st_poll(w->pds.data(), static_cast<int>(w->pds.size()), w->timeout);
    }
    w->err = errno;
    w->done = true;
    return nullptr;
  }
  void start() {
    done = false;
    thread = st_thread_create(run, this, 1, 0);
    ASSERT_NE(thread, nullptr);
  }
  void finish() {
    if (!thread) return;
    if (!done) st_thread_interrupt(thread);
    st_thread_join(thread, nullptr);
    thread = nullptr;
  }
  ~Waiter() { finish(); }
};

std::unique_ptr<Waiter> netfd_waiter(st_netfd_t nfd, short events,
                                     st_utime_t timeout = ST_UTIME_NO_TIMEOUT) {
  auto w = std::make_unique<Waiter>();
  w->nfd = nfd;
  w->pds.push_back(pollfd{st_netfd_fileno(nfd), events, 0});
  w->timeout = timeout;
  return w;
}

// Reads whatever arrives on its descriptor, the way a connection's reader does: read until the
// socket is empty, then wait.
struct Reader {
  st_netfd_t nfd;
  long bytes = 0;
  bool stop = false;
  st_thread_t thread = nullptr;

  explicit Reader(st_netfd_t n) : nfd(n) { thread = st_thread_create(run, this, 1, 0); }
  ~Reader() {
    stop = true;
    st_thread_interrupt(thread);
    st_thread_join(thread, nullptr);
  }
  static void* run(void* arg) {
    Reader* r = static_cast<Reader*>(arg);
    char buf[256];
    while (!r->stop) {
      ssize_t n = st_read(r->nfd, buf, sizeof(buf), ST_UTIME_NO_TIMEOUT);
      if (n <= 0) break;
      r->bytes += n;
    }
    return nullptr;
  }
};

TEST(StDispatch, LibraryCarriesOurPatch) {
#if !defined(ST_EPOLL_PER_FD_WAITERS) || !defined(ST_WAIT_ROUNDS_UP)
  FAIL() << "State Threads was built without scripts/st-patches: run scripts/install-deps.sh";
#endif
}

TEST(StDispatch, OnlyTheWaiterWhoseDescriptorFiredWakes) {
  st_env();
  const int kWaiters = 300;
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<std::unique_ptr<Waiter>> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    pairs.push_back(std::make_unique<Pair>());
    ASSERT_NE(pairs.back()->st, nullptr);
    waiters.push_back(netfd_waiter(pairs.back()->st, POLLIN));
    waiters.back()->start();
  }
  settle();
  for (int fired : {kWaiters / 2, 0, kWaiters - 1}) {
    SCOPED_TRACE(fired);
    pairs[fired]->poke();
    ASSERT_TRUE(wait_until([&] { return waiters[fired]->done; }));
    settle();
    EXPECT_EQ(waiters[fired]->rc, 0);
    int woken = 0;
    for (auto& w : waiters) woken += w->done;
    EXPECT_EQ(woken, 1);
    // Read the byte and wait again, as a connection does.
    char c;
    ASSERT_EQ(::read(pairs[fired]->fd(), &c, 1), 1);
    waiters[fired]->finish();
    waiters[fired]->start();
    settle();
    EXPECT_FALSE(waiters[fired]->done);
  }
}

TEST(StDispatch, ReadAndWriteWaitersOnOneDescriptorWakeForTheirOwnEvent) {
  st_env();
  Pair p;
  p.fill();
  auto reader = netfd_waiter(p.st, POLLIN);
  auto reader2 = netfd_waiter(p.st, POLLIN);
  auto writer = netfd_waiter(p.st, POLLOUT);
  reader->start();
  reader2->start();
  writer->start();
  settle();
  EXPECT_FALSE(reader->done || reader2->done || writer->done);

  // Data in: both readers wake (as poll(2) would), the writer keeps waiting.
  p.poke();
  ASSERT_TRUE(wait_until([&] { return reader->done && reader2->done; }));
  settle();
  EXPECT_EQ(reader->rc, 0);
  EXPECT_EQ(reader2->rc, 0);
  EXPECT_FALSE(writer->done);

  // The readers wait again with the byte still unread: they wake at once, the writer does not.
  reader->finish();
  reader->start();
  ASSERT_TRUE(wait_until([&] { return reader->done; }));
  settle();
  EXPECT_FALSE(writer->done);
  char c;
  ASSERT_EQ(::read(p.fd(), &c, 1), 1);
  reader->finish();
  reader->start();

  // Room to write: the writer wakes, the reader keeps waiting.
  p.drain_peer();
  ASSERT_TRUE(wait_until([&] { return writer->done; }));
  settle();
  EXPECT_EQ(writer->rc, 0);
  EXPECT_FALSE(reader->done);

  // The write interest that nobody waits for any more keeps firing in the kernel; the reader
  // must still wake for its data and for nothing else.
  settle();
  EXPECT_FALSE(reader->done);
  p.poke();
  ASSERT_TRUE(wait_until([&] { return reader->done; }));
  EXPECT_EQ(reader->rc, 0);
}

TEST(StDispatch, TimeOutThenLaterEventsReachTheNextWaiter) {
  st_env();
  Pair p;
  auto timed = netfd_waiter(p.st, POLLIN, 20 * 1000);
  timed->start();
  ASSERT_TRUE(wait_until([&] { return timed->done; }));
  EXPECT_EQ(timed->rc, -1);
  EXPECT_EQ(timed->err, ETIME);

  // Data that comes while nobody waits, then a waiter: it must see the data at once.
  p.poke();
  settle();
  auto next = netfd_waiter(p.st, POLLIN, 5 * 1000 * 1000);
  next->start();
  ASSERT_TRUE(wait_until([&] { return next->done; }));
  EXPECT_EQ(next->rc, 0);

  // A time-out among waiters on one descriptor leaves the others waiting.
  char c;
  ASSERT_EQ(::read(p.fd(), &c, 1), 1);
  auto longer = netfd_waiter(p.st, POLLIN);
  auto shorter = netfd_waiter(p.st, POLLIN, 10 * 1000);
  longer->start();
  shorter->start();
  ASSERT_TRUE(wait_until([&] { return shorter->done; }));
  EXPECT_EQ(shorter->err, ETIME);
  settle();
  EXPECT_FALSE(longer->done);
  p.poke();
  ASSERT_TRUE(wait_until([&] { return longer->done; }));
  EXPECT_EQ(longer->rc, 0);
}

TEST(StDispatch, InterruptedWaiterLeavesTheDescriptorUsable) {
  st_env();
  Pair p;
  auto other = netfd_waiter(p.st, POLLOUT);
  p.fill();
  auto w = netfd_waiter(p.st, POLLIN);
  w->start();
  other->start();
  settle();
  st_thread_interrupt(w->thread);
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, -1);
  EXPECT_EQ(w->err, EINTR);
  EXPECT_FALSE(other->done);

  auto again = netfd_waiter(p.st, POLLIN);
  again->start();
  p.poke();
  ASSERT_TRUE(wait_until([&] { return again->done; }));
  EXPECT_EQ(again->rc, 0);
  EXPECT_FALSE(other->done);

  // While a coroutine waits on it, a descriptor cannot be closed; once it is gone, it can.
  EXPECT_EQ(st_netfd_close(p.st), -1);
  EXPECT_EQ(errno, EBUSY);
  other->finish();
  EXPECT_EQ(other->err, EINTR);
  EXPECT_EQ(st_netfd_close(p.st), 0);
  p.st = nullptr;
}

TEST(StDispatch, ClosedDescriptorLeavesNoEventForItsNumberReused) {
  st_env();
  auto old = std::make_unique<Pair>();
  {
    // One wait that fires and its byte read, so the descriptor stays in the epoll set with
    // nobody waiting.
    auto w = netfd_waiter(old->st, POLLIN);
    w->start();
    old->poke();
    ASSERT_TRUE(wait_until([&] { return w->done; }));
    char c;
    ASSERT_EQ(::read(old->fd(), &c, 1), 1);
    settle();
  }
  const int number = old->fd();
  // A second descriptor keeps the file open after the close, as a forked child would.
  const int kept = dup(number);
  ASSERT_GE(kept, 0);
  ASSERT_EQ(st_netfd_close(old->st), 0);
  old->st = nullptr;

  Pair fresh;
  ASSERT_EQ(fresh.fd(), number) << "the test needs the closed number to be reused";
  auto w = netfd_waiter(fresh.st, POLLIN);
  w->start();
  settle();
  // The old file becomes readable: its number now names another socket, which has no data.
  old->poke();
  settle();
  EXPECT_FALSE(w->done);
  fresh.poke();
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, 0);
  ::close(kept);
}

TEST(StDispatch, PlainDescriptorLeavesTheSetWhenNobodyWaits) {
  st_env();
  // st_poll on a descriptor that is no netfd: its owner may close it with close() at any time.
  int p1[2], p2[2];
  ASSERT_EQ(pipe(p1), 0);
  auto w = std::make_unique<Waiter>();
  w->pds.push_back(pollfd{p1[0], POLLIN, 0});
  w->start();
  ASSERT_EQ(::write(p1[1], "x", 1), 1);
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, 1);
  EXPECT_TRUE(w->pds[0].revents & POLLIN);
  w->finish();

  const int number = p1[0];
  const int kept = dup(number);
  ::close(p1[0]);
  ASSERT_EQ(pipe(p2), 0);
  ASSERT_EQ(p2[0], number) << "the test needs the closed number to be reused";
  w->pds[0] = pollfd{p2[0], POLLIN, 0};
  w->start();
  settle();
  EXPECT_FALSE(w->done);  // the old pipe still holds its unread byte
  ASSERT_EQ(::write(p2[1], "y", 1), 1);
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, 1);
  w->finish();
  for (int fd : {kept, p1[1], p2[0], p2[1]}) ::close(fd);
}

TEST(StDispatch, PollOnSeveralDescriptorsReportsEachThatFired) {
  st_env();
  Pair a, b, c;
  auto w = std::make_unique<Waiter>();
  w->pds = {pollfd{a.fd(), POLLIN, 0}, pollfd{b.fd(), POLLIN, 0}, pollfd{c.fd(), POLLIN, 0}};
  w->start();
  settle();
  b.poke();
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, 1);
  EXPECT_EQ(w->pds[0].revents, 0);
  EXPECT_EQ(w->pds[1].revents, POLLIN);
  EXPECT_EQ(w->pds[2].revents, 0);
  w->finish();

  // Both fire before the dispatcher runs: both are reported in one wake-up.
  a.poke();
  c.poke();
  w->start();
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, 3);  // b still holds its byte
  for (const pollfd& pd : w->pds) EXPECT_EQ(pd.revents, POLLIN);
}

TEST(StDispatch, PollWithOneDescriptorTwiceWakesWithTheOtherWaiters) {
  st_env();
  Pair p;
  auto single = netfd_waiter(p.st, POLLIN);
  single->start();
  auto twice = std::make_unique<Waiter>();
  twice->pds = {pollfd{p.fd(), POLLIN, 0}, pollfd{p.fd(), POLLIN | POLLOUT, 0}};
  p.fill();
  twice->start();
  auto last = netfd_waiter(p.st, POLLIN);
  last->start();
  settle();
  p.poke();
  ASSERT_TRUE(wait_until([&] { return single->done && twice->done && last->done; }));
  EXPECT_EQ(twice->rc, 2);
  EXPECT_EQ(twice->pds[0].revents, POLLIN);
  EXPECT_EQ(twice->pds[1].revents, POLLIN);
}

TEST(StDispatch, SteadyWaitsCostNoEpollCtl) {
  st_env();
  Pair p;
  Reader reader(p.st);
  p.poke();
  ASSERT_TRUE(wait_until([&] { return reader.bytes == 1; }));
  const long ctl_before = g_epoll_ctl_calls;
  for (long i = 2; i <= 50; ++i) {
    p.poke();
    ASSERT_TRUE(wait_until([&] { return reader.bytes == i; }));
  }
  EXPECT_EQ(g_epoll_ctl_calls - ctl_before, 0);
}

TEST(StDispatch, EventsNobodyWaitsForDoNotSpinTheDispatcher) {
  st_env();
  Pair p;
  {
    auto w = netfd_waiter(p.st, POLLIN);
    w->start();
    p.poke();
    ASSERT_TRUE(wait_until([&] { return w->done; }));
  }
  // The descriptor stays in the set; its peer writes and hangs up with nobody waiting. A
  // level-triggered registration left as it is would report on every epoll_wait.
  p.poke();
  ::close(p.peer);
  p.peer = -1;
  settle();
  const long waits_before = g_epoll_wait_calls;
  st_usleep(50 * 1000);
  EXPECT_LT(g_epoll_wait_calls - waits_before, 20);

  auto w = netfd_waiter(p.st, POLLIN);
  w->start();
  ASSERT_TRUE(wait_until([&] { return w->done; }));
  EXPECT_EQ(w->rc, 0);
}

// Sleeps shorter than a millisecond and between whole milliseconds, the way a pacer or a time-out
// asks for them: each wakes no earlier than asked, from the clock the library counts from, in a
// few epoll_waits that each wait no longer than the sleep rounded up to whole milliseconds.
TEST(StDispatch, ShortSleepsWaitInEpollInsteadOfSpinning) {
  st_env();
  st_cond_t cond = st_cond_new();
  ASSERT_NE(cond, nullptr);
  struct Case {
    const char* name;
    bool on_cond;  // st_cond_timedwait on a condition nobody signals, else st_usleep
    st_utime_t us;
  };
  const Case cases[] = {
      {"usleep 0.3 ms", false, 300},
      {"usleep 1.7 ms", false, 1700},
      {"cond_timedwait 0.3 ms", true, 300},
      {"cond_timedwait 1.7 ms", true, 1700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Start right after a wake-up, with nothing else due, as the idle loop sees it.
    st_usleep(1000);
    const long waits_before = g_epoll_wait_calls;
    const long zero_before = g_epoll_wait_zero_calls;
    g_epoll_wait_longest = -1;
    g_zero_run = g_zero_run_longest = 0;
    const st_utime_t from = st_utime_last_clock();
    errno = 0;
    const int rc = c.on_cond ? st_cond_timedwait(cond, c.us) : st_usleep(c.us);
    const int err = errno;
    const st_utime_t slept = st_utime() - from;
    const long waits = g_epoll_wait_calls - waits_before;
    const long zero_waits = g_epoll_wait_zero_calls - zero_before;
    if (c.on_cond) {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(err, ETIME);
    } else {
      EXPECT_EQ(rc, 0);
    }
    EXPECT_GE(slept, c.us);
    // Only a hang fails this bound; how soon it wakes is the time-outs' check below.
    EXPECT_LT(slept, c.us + 2 * 1000 * 1000);
    // A descheduled process may find the timer due at its first wait and not wait at all;
    // spinning makes hundreds of zero waits. A wake that gathers its arrivals (a short wake once
    // its passes are spent, which a process descheduled at the wrong moment meets in the
    // measured wait rather than the one before it) makes two, a sleep apart: never two in a row.
    EXPECT_GE(waits, 1);
    EXPECT_LE(waits, 3);
    EXPECT_LE(zero_waits, 2);
    EXPECT_LE(g_zero_run_longest, 1) << "zero time-out waits back to back: the loop spins";
    EXPECT_GE(g_epoll_wait_longest, 0) << "waited forever with a timer pending";
    EXPECT_LE(g_epoll_wait_longest, static_cast<int>((c.us + 999) / 1000));
  }
  st_cond_destroy(cond);
}

}  // namespace
