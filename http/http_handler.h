#pragma once
// The I/O layer of one accepted HTTP or HTTPS connection. Received bytes go to the connection's
// request parser (or, after a WebSocket upgrade, to its WebSocket handler); what the session
// answers is queued in the pending output and written by the connection's send coroutine. Routing
// and the content of the answers belong to HTTPSession.
//
// Buffers. Writers (the session's own coroutine, the stream hub's dispatch, the packaging worker)
// only ever append to the pending output, under the send lock, and never wait for the socket. The
// send coroutine moves the pending output into its own send buffer in one locked step and writes
// from there without the lock, so nothing a writer adds can move or change bytes that are being
// written. The bytes of a file being served are read straight into the send buffer, a bounded piece
// at a time.
//
// A live player's media does not pass through these buffers: it reads the stream's shared log
// (hub/viewer_log.h), written to the socket directly by the log's flush or, once the connection's
// own bytes are out, by the send coroutine from the player's place in it (write_shared).
//
// Requests are answered one at a time, in the order they arrived: when a request has been handled
// and its answer is still being produced (queued for the packaging worker, or a file still being
// streamed), the receive side waits for it before it takes the next request from the parser. Bytes
// pipelined meanwhile stay in the parser (or unread in the socket).
//
// Ending. A connection ends when the peer closes, on malformed input (110), when a write fails,
// when a file cannot be read to its announced end, when it sent "Connection: close" (or is an
// HTTP/1.0 request without keep-alive), got an answer that says "Connection: close" or a refusal
// (400, 413, 414, 431) (then once the peer has the answer, with the write side shut down and
// nothing more read), and by the listener's watch: no request for kIdleTimeoutMs while nothing is
// being answered (not for live players), a request whose bytes take longer than
// kRequestTimeoutMs, a write that makes no progress for kSendStallMs.
//
// Fairness: the send coroutine yields to the other coroutines after kSendShare bytes, the receive
// coroutine after kRecvShare bytes, so one fast peer cannot keep the only thread to itself.
#include <st.h>

#include <cstddef>
#include <string>

#include "http/http_parse.h"
#include "hub/viewer_log.h"
#include "net/input_pause.h"
#include "net/tcp_handler.h"
#include "pacing/hold_budget.h"
#include "pacing/output_budget.h"

class WebSocketHandler;

class HTTPHandler : public CTcpHandler {
 public:
  static constexpr int kIdleTimeoutMs = 30000;
  static constexpr int kRequestTimeoutMs = 30000;
  // A TLS handshake takes a few round trips; one still open after this is a peer that holds a
  // session with us and means to go no further.
  static constexpr int kHandshakeTimeoutMs = 10000;
  static constexpr int kSendStallMs = kLogStallMs;
  // After an answer that closes the connection: how long the peer may take to acknowledge it
  // before the socket is closed (closing with unread bytes resets the connection, and a reset
  // destroys what the peer has not acknowledged). Nothing it sends meanwhile is read.
  static constexpr int kLingerMs = 5000;
  // Bytes written per write call at most, gathering file pieces behind the pending output. Over
  // TLS every byte is held twice (the text and its records) until the peer takes it, so a slow
  // reader there is given smaller pieces.
  static constexpr size_t kSendBatch = 256 * 1024;
  static constexpr size_t kTlsSendBatch = 32 * 1024;
  static constexpr size_t kSendShare = 1024 * 1024;
  static constexpr size_t kRecvShare = 64 * 1024;
  // Answers queued and not written yet, above which no further pipelined request is taken until
  // the peer has read some: a client that sends requests but never reads cannot swell us. Answers
  // are small (playlists, listings, API text; a file goes out in pieces behind its head), so a
  // client that reads is never held by it, while a few hundred that pipeline recording listings
  // and never read hold some tens of MiB, not hundreds.
  static constexpr size_t kMaxQueuedOutput = 64 * 1024;
  // A client whose input made us queue more than it reads (pipelined requests, WebSocket pings) is
  // not read any further until its output drains, and is closed once its pauses add up to
  // InputPause's allowance.
  // A WebSocket player's own output (headers, pongs; its media waits in the stream's log) may
  // reach mFlvBlock KiB and this much on top before its control frames pause it.
  static constexpr size_t kMaxControlOutput = 64 * 1024;

  // Requests still arriving (head or body not complete) on every HTTP connection together,
  // bounded by <http><maxpartialrequests>: past it the oldest is ended. A body is not held (no
  // route reads one), but a peer that declares one and holds its last byte holds a connection.
  static HoldBudget& partial_requests();

  // What the listener's watch decides for a connection.
  enum class Verdict { Keep, Idle, SlowRequest, SendStalled, LingerOver };

  // `server` is the listener, or null for a connection object without one (tests); it is not read
  // here: the listener reaches its connections through its live list.
  HTTPHandler(st_netfd_t sock, void* server, bool ssl);
  ~HTTPHandler() override;

  // The send coroutine's pass (argument and result are not used by the caller).
  int send_data(bool force) override;
  // Received bytes, already decrypted on a TLS connection. 0 keeps the connection.
  int recv_data(const char* data, int len) override;
  // Marks the receive side busy while it handles the bytes, and yields after kRecvShare bytes.
  int handleInput(Brennavoltique::_tagIOEvent& ev) override;
  void close() override;

  // The session's one-line description.
  virtual std::string get_info() = 0;
  // Handles the oldest complete request of the parser. Non-zero ends the connection.
  virtual int handle_message() = 0;
  // Queues the answer to a request the parser refused (400, 413, 414, 431); the connection ends
  // once it has been written.
  virtual void refuse_request(int status) { (void)status; }
  // Appends the next piece of the file being served to out: 0 (more follows), 2009 (the last piece
  // was appended), -1 (no file is being served), 2020 (read failure) or 1005 (no memory).
  virtual int handle_hls(std::string& out) = 0;
  // On a plain connection the file being served goes from the file to the socket in the kernel
  // (sendfile), at most `max` bytes per call: 0 (bytes went, more follow), 2009 (the last bytes
  // went), 1 (the socket takes nothing now), -1 (no file is being served), 2020 (the file ends
  // before its announced length, or the send failed). The session keeps the file's position.
  virtual int send_file_piece(int sock_fd, size_t max) {
    (void)sock_fd;
    (void)max;
    return -1;
  }
  // Whether plain connections hand files to the kernel (tests switch it off to run handle_hls).
  static bool s_sendfile;
  // Live players (HTTP-FLV, WebSocket-FLV) are never idle: they only receive.
  virtual bool is_player() const { return false; }

  // Wakes the send coroutine when force is set or the pending output holds more than mHttpCache
  // bytes. Called by writers after they queued bytes, under the send lock. 0.
  int flush_data(bool force);
  // Under the send lock, moves the pending output behind the send buffer's and empties it. 0.
  int handle_send();
  // Bytes of this connection's own queued and not written yet: pending and send buffer (a live
  // viewer's media waits in the stream's log, not here).
  size_t queued_bytes() const { return pending_.size() + sending_bytes_.size(); }

  // The listener's watch: what should happen to this connection at `now` (st_utime), and acting on
  // it (waking the coroutine that must end the connection; never from inside this connection's own
  // coroutines' critical sections).
  Verdict watch(st_utime_t now) const;
  void end_by_watch(Verdict verdict);
  void on_watch(st_utime_t now) override { end_by_watch(watch(now)); }

 protected:
  // ---- the answer in progress (used by the session)
  // An answer will be completed later (queued for the worker, or a file being streamed).
  void reply_begin();
  // The answer is complete: the receive side may take the next request.
  void reply_end();
  bool reply_open() const { return reply_open_; }
  // The connection ends once the current answer has been written.
  void close_after_reply() { close_after_reply_ = true; }
  // Ends the connection from any coroutine (a failed write, a file that cannot be read on). The
  // receive side is woken when it waits in a place where that is safe, else it sees the mark.
  void abort_connection();
  bool is_broken() const { return broken_; }
  void touch() { last_active_ = st_utime(); }

  CHttpParse parser_;
  st_mutex_t send_lock_;
  std::string pending_;        // written by the session's writers under send_lock
  std::string sending_bytes_;  // the send coroutine's own: moved from `pending`, then written
  // ---- a viewer of a stream's shared log
  // The socket the log's flush may write to directly, or -1 while this connection's bytes must
  // pass its send coroutine (TLS, bytes of its own queued or being written, a closing connection).
  int direct_socket() const;
  // The peer took bytes the log's flush wrote.
  void took_bytes(size_t bytes);
  // The send coroutine's turn in `log` (this connection is `self` there) once its own bytes are
  // out: one write from its place up to the log's last flush. 1 written, 0 nothing to write,
  // else the failure.
  // At most about `max_bytes` (0: a whole batch), and never less than the rest of the message
  // it stands inside.
  int write_shared(ViewerLog* log, LogViewer* self, size_t max_bytes = 0);
  // Called by the send coroutine once its own bytes are out (a session that reads a log).
  virtual int write_log() { return 0; }
  // The log's flush wrote part of a unit to the socket: the rest goes before any byte of ours.
  virtual bool log_mid_unit() const { return false; }
  // Empties the pending output (the send lock is taken here).
  void drop_pending();
  // Empties the pending output and the send buffer: for a player that leaves its stream once its
  // send coroutine has ended.
  void drop_output();
  // What a viewer was sent and has not been written yet: a stop lets it go out first.
  bool queued_output() const override { return queued_bytes() > 0; }
  // Set by a WebSocket upgrade (owned by the session); all later input goes to it.
  WebSocketHandler* websocket_ = nullptr;

 private:
  // Where the receive coroutine is, for the watch: only in Reading and Waiting may it be woken.
  enum class RecvState { Reading, Busy, Waiting, Closing };

  // Hands client bytes to the WebSocket handler; after a close frame waits until its answer went.
  int websocket_input(const char* data, int len);
  // Waits while an answer is open; 0, or non-zero when the connection ended meanwhile. With
  // pipelined requests behind the answer the wait is a pause of the input (hold_input).
  int wait_reply();
  // Prints why and tells the caller to end the connection: its pauses used up their allowance.
  int paused_too_long(st_utime_t now);
  // The client has sent bytes we have not read yet.
  bool unread_input() const;
  // How often an answer in progress looks for requests sent behind it.
  static constexpr st_utime_t kPipelineCheckUs = 500 * 1000;
  // Waits until at most `limit` bytes queued are not written yet; 0, or non-zero when the
  // connection ended.
  int wait_flushed(size_t limit = 0);
  // With more than `limit` bytes queued, reads nothing more until at most `resume` are left; 0, or
  // non-zero when the connection ended or its pauses used up their allowance.
  int hold_input(size_t limit, size_t resume);
  // After an answer that closes (written out already): shuts the write side, reads nothing more,
  // waits until the peer has acknowledged what it was sent (kLingerMs at most), and ends the
  // connection.
  void close_answered();
  // Notes the cause of an end the connection decided itself; a connection that plays no stream
  // prints it at once, a player in its close line.
  void end_line(const char* cause);
  // Bytes written to the socket that the peer has not acknowledged yet.
  bool unacknowledged_output() const;
  // How often close_answered looks whether the peer has taken the answer.
  static constexpr st_utime_t kAckCheckUs = 10 * 1000;
  // One write of the whole send buffer: 0, 105 or 112, or the TLS send function's code.
  int write_out();
  // Wakes the receive coroutine if it may be woken.
  void wake_recv();
  bool wait_reply_cond();

  st_cond_t reply_cond_;
  bool reply_open_ = false;
  bool close_after_reply_ = false;
  bool broken_ = false;
  bool lingering_ = false;
  bool send_busy_ = false;     // the send coroutine is inside send_data
  bool writing_ = false;       // ... and inside a write
  InputPause input_pause_;     // time the receive side was held, over pauses close together
  bool flush_waiter_ = false;  // the receive side waits for the output to drain
  RecvState recv_state_ = RecvState::Reading;
  st_utime_t last_active_ = 0;
  st_utime_t born_ = 0;
  st_utime_t write_since_ = 0;
  int send_errno_ = 0;  // why the last plain write failed: the close names a peer's end
  st_utime_t linger_since_ = 0;
  st_utime_t request_since_ = 0;  // first byte of a request not complete yet; 0 when none
  // Sets request_since_ and tells the budget of requests still arriving.
  void set_request_since(st_utime_t at);
  size_t recv_share_ = 0;
  size_t tls_held_ = 0;  // encrypted records waiting for the socket
  // Tells the server-wide output budget what this connection holds of its own (its text, file
  // pieces and, over TLS, the records being written; the media of the stream's log is the
  // stream's).
  void account();
  // A budget ends this connection for `cause`.
  void drop_by_budget(const char* cause);
  OutputAccount account_{[this] { drop_by_budget("output budget full, peer not reading"); }};
  HoldBudget::Claim partial_{partial_requests(), [this] {
                               drop_by_budget("http requests budget full, the oldest first");
                             }};
};
