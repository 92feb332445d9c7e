#pragma once
// Base of every accepted TCP connection: one receive coroutine that owns the object and one send
// coroutine woken by flush_send.
#include <st.h>

#include <string>

#include "net/io_event.h"
#include "net/close_cause.h"

class StTcpServer;

// Stack of each coroutine of a connection, accepted or outgoing. Only the pages a coroutine
// touches are memory; the size is the limit it must never reach, as a guard page below it ends
// the whole process. The deepest use measured (RTMP over TLS, authorisation requests, the
// protocol attack tests) is 28 KiB; half the stack stays in reserve, since a stack overflow
// takes every connection down with it.
constexpr int kConnectionStackBytes = 64 * 1024;

class StHandler {
 public:
  explicit StHandler(st_netfd_t sock);
  virtual ~StHandler();
  StHandler(const StHandler&) = delete;
  StHandler& operator=(const StHandler&) = delete;

  // Writes what the connection has queued; returns as soon as a socket write fails.
  virtual int send_data(bool force) = 0;
  // Takes received bytes; a non-zero result ends the connection.
  virtual int recv_data(const char* bytes, int length) = 0;
  virtual int handleInput(Brennavoltique::_tagIOEvent& ev);
  virtual int handleOutput(Brennavoltique::_tagIOEvent& ev);
  // Marks the connection closed and ends the send coroutine. Callable more than once and from
  // any coroutine; derived classes leave their registries first and end in this one.
  virtual void close();

  // Why the connection ends, for the one line its close prints (CloseCause: the first noted wins).
  void note_close(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Notes a failed write (errno `err`). A peer that closed or reset its end is named as the read
  // side names it: which side notices first is a matter of timing.
  void note_send_failed(int err);
  const char* close_cause() const { return close_cause_.text(); }

  void set_host(const std::string& host) { host_ = host; }
  std::string get_host() const { return host_; }
  void set_server(StTcpServer* server) { server_ = server; }
  StTcpServer* get_server() const { return server_; }
  st_netfd_t get_socket() const { return sock_; }
  bool is_closed() const { return closed_; }

  // The moment (st_utime) by which the connection must have made the progress its owner waits
  // for; 0 when there is none. Asked before every read: the read waits no longer, and a
  // connection past it is ended after on_deadline. Evaluated while data keeps arriving too, so a
  // peer that trickles bytes cannot hold a connection open by sending.
  virtual st_utime_t recv_deadline();
  // Notes why the deadline ended the connection (note_close).
  virtual void on_deadline();
  // Where the next read of up to `size` bytes may put them in place, in the connection's own
  // buffer of unparsed input: recv_data then gets that place and stores them without a copy.
  // nullptr: into a read buffer of the pool, as for most connections.
  virtual char* recv_room(size_t size);
  // The listener's watch at `now`, every `period` (StTcpServer): a reader that waits for input
  // with no timer of its own because its deadline was far off (see run_recv) is woken once the
  // deadline comes within two periods, and waits again with a timer to the deadline. A period
  // of 0 (the watch ends) wakes every such reader.
  void watch_deadline(st_utime_t now, st_utime_t period);

  // Wakes the send coroutine. A flush that arrives while send_data runs is remembered, so data
  // queued during a send goes out without waiting for the next flush.
  int flush_send();

  // The connection's set-up is over: each of its coroutines gives back the stack pages it used
  // below its loop, the next time it is back there (a coroutine keeps every page it touched,
  // and a handshake or a command goes far deeper than streaming does).
  void trim_stacks();

  // Bodies of the two connection coroutines.
  void run_recv();
  void run_send();
  // false once the connection is closed; otherwise waits for a flush and tells whether to send.
  bool wait_send();

  // Asks the connection to end as if its peer had left: the receive coroutine stops reading and
  // takes the ordinary close path (registries left, objects freed). A read that is waiting is
  // woken; a coroutine busy elsewhere (an authorisation exchange) ends at its next loop.
  // `cause` is noted as the connection's close cause.
  void request_end(const char* cause);
  bool end_requested() const { return end_requested_; }
  // Called by request_end: a connection whose receive coroutine may wait on something other than
  // its socket (an answer it holds back) wakes that wait here.
  virtual void wake_for_end();
  // True while something is on its way out: a flush not yet served, the send coroutine inside
  // send_data, or bytes the connection still holds queued. A stop waits for this before it ends
  // the connection, so the last messages a viewer was sent are not cut.
  bool has_unsent() const { return flush_pending_ || sending_ || queued_output(); }
  // A connection that feeds a stream (an RTMP publisher). Ended first when the server stops.
  virtual bool is_source() const;
  // A stop asks this once no stream is fed any more: a connection whose answer has an end of its
  // own sends that end behind everything it was sent, and counts as unsent until it has.
  virtual void end_answer();
  // The listener's watch (ListenerKind::watch_period_ms) at `now`: a connection that has a time
  // limit the listener enforces (idle, a slow request) looks at it here. It may wake its own
  // coroutines but must not end the connection during the round.
  virtual void on_watch(st_utime_t now);

  void set_recv_thread(st_thread_t t) { recv_thread_ = t; }
  void set_send_thread(st_thread_t t) { send_thread_ = t; }

  // A connection's turn on the only thread ends after this much input or this many messages
  // (requests, commands; an RTMP publisher's audio and video weigh less, see RTMPParse) handled,
  // whichever comes first. Messages count on
  // their own: a peer that pipelines small requests packs a thousand of them into the byte
  // share, and a few hundred such turns in a row would hold every viewer up for seconds.
  static constexpr size_t kTurnBytes = 64 * 1024;
  static constexpr size_t kMessagesPerTurn = 8;

 protected:
  // One message handled; once the turn's share is used up, the other coroutines run first.
  // False when the connection was closed or asked to end meanwhile: stop handling its input.
  bool message_done();
  // Ends the turn now: the other coroutines run first. False as message_done.
  bool end_turn();
  // For a parser that hands over several messages per call: how many the turn still has room for
  // before it must end, and the count it handled.
  size_t messages_left() const {
    return turn_messages_ < kMessagesPerTurn ? kMessagesPerTurn - turn_messages_ : 0;
  }
  void messages_done(size_t n) { turn_messages_ += n; }
  // Messages the connection still holds in its own queue.
  virtual bool queued_output() const;

  bool closed_ = false;
  bool end_requested_ = false;
  bool reading_ = false;  // the receive coroutine waits in its socket read
  // That wait has no timer: the listener's watch looks at the deadline (watch_deadline).
  bool deadline_watched_ = false;
  bool deadline_woken_ = false;  // the watch interrupted that wait: no end, a new wait
  bool sending_ = false;  // the send coroutine is inside send_data
  std::string host_;
  st_netfd_t sock_;
  st_cond_t send_cond_;
  st_thread_t recv_thread_ = nullptr;
  st_thread_t send_thread_ = nullptr;
  StTcpServer* server_ = nullptr;
  bool flush_pending_ = false;
  bool trim_recv_stack_ = false;
  bool trim_send_stack_ = false;
  size_t turn_bytes_ = 0;
  size_t turn_messages_ = 0;
  CloseCause close_cause_;
};

// Coroutine entries; the argument is the StHandler.
void* st_handler_recv(void* handler);
void* st_handler_send(void* handler);
