#include <gtest/gtest.h>

#include <st.h>

#include "runtime/auto_lock.h"

namespace {

// State Threads is set up once per process; mutexes need it.
bool st_ready() {
  static bool ok = st_init() == 0;
  return ok;
}

// A mutex is free when this coroutine can take it; it is given back at once.
bool is_free(st_mutex_t m) {
  if (st_mutex_trylock(m) != 0) return false;
  st_mutex_unlock(m);
  return true;
}

struct Mutexes {
  st_mutex_t a = st_mutex_new();
  st_mutex_t b = st_mutex_new();
  ~Mutexes() {
    st_mutex_destroy(a);
    st_mutex_destroy(b);
  }
};

}  // namespace

TEST(AutoLock, ScopeAndEarlyRelease) {
  ASSERT_TRUE(st_ready());
  Mutexes m;
  {
    CAutoLock g(m.a);
    EXPECT_FALSE(is_free(m.a));
    g.unLock();
    EXPECT_TRUE(is_free(m.a));
  }
  EXPECT_TRUE(is_free(m.a));

  {
    CAutoLock g(m.a);
    g.unLock();
    ASSERT_EQ(st_mutex_trylock(m.a), 0);  // someone else's hold (ours, outside the guard)
    g.unLock();                           // a second early release must not drop it
    EXPECT_NE(st_mutex_trylock(m.a), 0);
  }  // nor may the destructor
  EXPECT_NE(st_mutex_trylock(m.a), 0);
  st_mutex_unlock(m.a);
  EXPECT_TRUE(is_free(m.a));
}

TEST(AutoLock, FollowsTheMutexVariable) {
  ASSERT_TRUE(st_ready());
  Mutexes m;
  st_mutex_t var = m.a;
  {
    CAutoLock g(var);
    ASSERT_EQ(st_mutex_trylock(m.b), 0);
    var = m.b;  // the guard now names b: its release unlocks b
  }
  EXPECT_TRUE(is_free(m.b));
  EXPECT_FALSE(is_free(m.a));
  st_mutex_unlock(m.a);
}

// A second coroutine waits on the guard and gets the mutex only after the scope ends.
TEST(AutoLock, ExcludesOtherCoroutines) {
  ASSERT_TRUE(st_ready());
  Mutexes m;
  struct Shared {
    st_mutex_t* mutex;
    int stage = 0;
    int seen = -1;
  } s{&m.a};
  st_thread_t t;
  {
    CAutoLock g(m.a);
    t = st_thread_create(
        [](void* p) -> void* {
          auto* sh = static_cast<Shared*>(p);
          CAutoLock inner(*sh->mutex);
          sh->seen = sh->stage;
          return nullptr;
        },
        &s, 1, 0);
    ASSERT_NE(t, nullptr);
    st_usleep(1000);  // the other coroutine runs and blocks on the mutex
    EXPECT_EQ(s.seen, -1);
    s.stage = 1;
  }
  st_thread_join(t, nullptr);
  EXPECT_EQ(s.seen, 1);
  EXPECT_TRUE(is_free(m.a));
}

// A waiter interrupted while it waits (st_thread_interrupt: EINTR) keeps waiting and enters only
// once the holder has let go: its section never runs without the mutex.
TEST(AutoLock, InterruptedWaiterStillWaitsForTheMutex) {
  ASSERT_TRUE(st_ready());
  Mutexes m;
  struct Shared {
    st_mutex_t* mutex;
    bool holder_done = false;
    bool entered_while_held = false;
    bool entered = false;
  } sh{&m.a};
  CAutoLock outer(m.a);
  st_thread_t waiter = st_thread_create(
      [](void* arg) -> void* {
        auto* s = static_cast<Shared*>(arg);
        CAutoLock g(*s->mutex);
        s->entered = true;
        s->entered_while_held = !s->holder_done;
        return nullptr;
      },
      &sh, 1, 0);
  ASSERT_NE(waiter, nullptr);
  st_usleep(1000);  // the waiter is now blocked on the mutex
  st_thread_interrupt(waiter);
  st_usleep(1000);
  EXPECT_FALSE(sh.entered);
  sh.holder_done = true;
  outer.unLock();
  st_thread_join(waiter, nullptr);
  EXPECT_TRUE(sh.entered);
  EXPECT_FALSE(sh.entered_while_held);
  EXPECT_TRUE(is_free(m.a));
}

// Taking a mutex this coroutine already holds is a bug: the process stops with a line.
TEST(AutoLockDeathTest, NestedLockStopsLoudly) {
  ASSERT_TRUE(st_ready());
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        st_mutex_t m = st_mutex_new();
        CAutoLock a(m);
        CAutoLock b(m);
      },
      "already held by this coroutine");
}
