#pragma once
// What every connection holds queued for its peer (HTTP answers and file pieces, WebSocket frames,
// RTSP replies and interleaved RTP, TLS records), and the budget of all of them together. Each
// connection owns one OutputAccount and tells it, whenever its queue changes, how many bytes it
// holds, and, whenever the peer took bytes, that it did. What a connection counts of the bodies it
// shares with others is its kind's choice: an FLV viewer counts only its own bytes (a frame body
// referenced by many viewers is the stream's); an RTSP player counts the packet runs it
// references too, since a run a stuck player still holds after the others wrote it is memory it
// alone keeps. Counting shared bytes more than once can only end a non-reader sooner.
//
// Past the budget, the connections that hold the most and whose peers have not taken anything for
// kReadGraceUs are ended first (their drop call), greediest first, until what the others hold
// fits. A connection whose peer keeps reading is never ended by the budget, however much it
// holds: its own per-connection cap bounds it. Bytes of an ended connection count until it has
// gone, but no longer against the others.
//
// Enforced when an account grows past the budget and, for connections that stopped reading after
// their last growth, by sweep() from the listeners' periodic watch.
//
// All on the server's one thread: no lock. The account must outlive no connection and be
// destroyed before what its drop call touches.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "runtime/intrusive_list.h"

class OutputAccount {
 public:
  // A peer that took nothing for this long, while bytes wait for it, is not reading. Writes are
  // seen whole (a batch of up to a few hundred KiB), so a slow peer that does read must not look
  // idle between two of them.
  static constexpr st_utime_t kReadGraceUs = 5 * 1000 * 1000;

  // `drop` ends the connection (from any coroutine, without waiting); it is called at most once.
  explicit OutputAccount(std::function<void()> drop);
  ~OutputAccount();
  OutputAccount(const OutputAccount&) = delete;
  OutputAccount& operator=(const OutputAccount&) = delete;

  // The connection now holds `bytes` of its own; past the budget, non-reading connections are
  // ended (possibly this one).
  void hold(size_t bytes);
  // The peer took bytes.
  void took() { took_at_ = now(); }
  size_t held() const { return held_; }
  bool dropped() const { return dropped_; }

  // ---- all accounts
  // The budget: <maxoutputmib> of the settings, read at every use.
  static size_t budget();
  // What every account holds, and what those not ended yet hold.
  static size_t total() { return books().total; }
  static size_t live_total() { return books().total - books().dropped_total; }
  // Ends non-readers while the live total is past the budget (the listeners call it
  // periodically: a connection whose queue stopped growing is otherwise never looked at again).
  static void sweep();
  // The clock the accounts read (st_utime_last_clock; a test puts its own).
  using Clock = st_utime_t (*)();
  static void set_clock(Clock clock) { s_clock = clock ? clock : st_utime_last_clock; }

 private:
  // The books of all accounts.
  struct Books {
    list_node head;
    size_t total = 0;
    size_t dropped_total = 0;  // held by accounts already ended
    bool enforcing = false;
    Books() { list_init(&head); }
  };
  // Made at first use, so an account may come and go at any time.
  static Books& books() {
    static Books b;
    return b;
  }
  static inline Clock s_clock = st_utime_last_clock;

  static void enforce();
  static st_utime_t now() { return s_clock(); }

  struct Link {
    list_node node;  // first member: a list_node* is a Link*
    OutputAccount* owner;
  };
  Link link_;
  std::function<void()> drop_;
  size_t held_ = 0;
  st_utime_t took_at_ = 0;
  bool dropped_ = false;
};
