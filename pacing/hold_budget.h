#pragma once
// A budget of one kind of thing that connections hold on the server's behalf while their peers
// make them wait: TLS handshakes in progress, request bytes still arriving. Each connection that
// may hold some takes a HoldBudget::Claim and tells it how much it holds now (0: nothing). While
// everything held together passes the budget's limit, claims are ended (their drop call) by the
// budget's rule until the rest fits:
//   Oldest     the claim that has held something for the longest goes first: a flood of peers
//              that never finish keeps turning over, and a newcomer always finds room;
//   Greediest  the claim that holds the most goes first.
// An ended claim's amount stops counting against the others at once, though the connection may
// take a moment to go.
//
// One diagnostic line per kind when the budget acts, and then at most one every kLogPeriodUs with
// the count ended meanwhile: a flood of thousands of peers must not write thousands of lines.
//
// Enforced when a claim grows past the limit and by sweep() (the listeners' periodic watch calls
// it), so a limit lowered at run time or an amount that stopped growing is still seen.
//
// All on the server's one thread: no lock. A claim must be destroyed before what its drop call
// touches.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/intrusive_list.h"

class HoldBudget {
 public:
  enum class Rule { Oldest, Greediest };
  static constexpr st_utime_t kLogPeriodUs = 10 * 1000 * 1000;
  using Limit = size_t (*)();
  using Clock = st_utime_t (*)();

  // `what` names the kind in the log line (a literal); `limit` is read at every use.
  HoldBudget(const char* what, const char* unit, Rule rule, Limit limit);
  HoldBudget(const HoldBudget&) = delete;
  HoldBudget& operator=(const HoldBudget&) = delete;

  class Claim {
   public:
    // `drop` ends the connection (from any coroutine, without waiting); called at most once.
    Claim(HoldBudget& budget, std::function<void()> drop);
    ~Claim();
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;

    // The connection now holds `amount`; its age counts from when it began to hold anything.
    void hold(size_t amount);
    size_t held() const { return held_; }
    bool dropped() const { return dropped_; }

   private:
    friend class HoldBudget;
    struct Link {
      list_node node;  // first member: a list_node* is a Link*
      Claim* owner;
    };
    HoldBudget& budget_;
    Link link_;
    std::function<void()> drop_;
    size_t held_ = 0;
    st_utime_t since_ = 0;
    bool dropped_ = false;
  };

  // What all claims hold, and what those not ended hold.
  size_t total() const { return total_; }
  size_t live_total() const { return total_ - dropped_total_; }
  size_t limit() const { return limit_(); }
  // Claims ended by this budget since start.
  uint64_t drops() const { return drops_; }
  // Ends claims by the rule while the live total passes the limit.
  void sweep();

  // The clock every budget reads (st_utime_last_clock; a test puts its own).
  static void set_clock(Clock clock) { s_clock = clock ? clock : st_utime_last_clock; }

 private:
  void enforce();
  Claim* pick() const;
  static st_utime_t now() { return s_clock(); }

  static inline Clock s_clock = st_utime_last_clock;

  const char* what_;
  const char* unit_;
  Rule rule_;
  Limit limit_;
  list_node head_;
  size_t total_ = 0;
  size_t dropped_total_ = 0;
  uint64_t drops_ = 0;
  uint64_t unlogged_ = 0;  // ended since the last line
  st_utime_t logged_at_ = 0;
  bool ever_logged_ = false;
  bool enforcing_ = false;
};
