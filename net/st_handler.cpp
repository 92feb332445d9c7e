#include "net/st_handler.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include <memory>
#include <new>
#include <vector>

#include "net/st_tcp_server.h"
#include "net/st_thread.h"

namespace {
// The cause of a read or write that failed because the peer ended its side, or null: either side
// may be the first to notice, and both name it alike.
const char* peer_ended(int err) {
  if (err == ECONNRESET) return "peer reset";
  if (err == EPIPE) return "peer left";
  return nullptr;
}

// One read of a plain connection.
constexpr size_t kTcpReadChunk = 4096;
// One read of a connection that feeds a stream. Larger than an RTMP chunk (4096 bytes of payload
// and its header from most encoders), so a read that comes back short of it has emptied the
// socket. Only sources get it: what a connection answers per read grows with the read, and a peer
// that pipelines requests and reads no replies gets no more answered per read than before.
constexpr size_t kSourceReadChunk = 16384;
// A read this short holds a header its peer wrote on its own (ffmpeg writes each RTMP chunk's
// header, and each interleaved RTSP packet's, with a write of its own), and the payload follows at
// once: reading again takes it without a trip through the poll and the scheduler's sleep.
constexpr ssize_t kHeaderOnlyRead = 64;
// Read buffers the pool keeps for the next reads; more are freed when given back.
constexpr size_t kReadBuffersKept = 64;

// Read buffers lent to a connection only from a read that finds data until its input is
// handled. A connection that waits for input holds none (most of a viewer's life), and the pool
// grows only to the number of connections suspended inside their input handling (an
// authorisation exchange), not to the number of connections. All coroutines run on one thread.
// One pool per size, so a source's read never takes a small buffer nor a viewer's a large one.
std::vector<std::unique_ptr<char[]>>& read_buffers(size_t size) {
  static std::vector<std::unique_ptr<char[]>> plain;
  static std::vector<std::unique_ptr<char[]>> source;
  return size == kSourceReadChunk ? source : plain;
}

std::unique_ptr<char[]> lend_read_buffer(size_t size) {
  std::vector<std::unique_ptr<char[]>>& pool = read_buffers(size);
  if (pool.empty()) return std::unique_ptr<char[]>(new (std::nothrow) char[size]);
  std::unique_ptr<char[]> buf = std::move(pool.back());
  pool.pop_back();
  return buf;
}

void give_back(std::unique_ptr<char[]> buf, size_t size) {
  std::vector<std::unique_ptr<char[]>>& pool = read_buffers(size);
  if (buf && pool.size() < kReadBuffersKept) pool.push_back(std::move(buf));
}
}  // namespace

StHandler::StHandler(st_netfd_t sock) : sock_(sock), send_cond_(st_cond_new()) {}

StHandler::~StHandler() {
  if (send_cond_ != nullptr) st_cond_destroy(send_cond_);
}

int StHandler::handleInput(Brennavoltique::_tagIOEvent&) { return 0; }

int StHandler::handleOutput(Brennavoltique::_tagIOEvent&) { return 0; }

int StHandler::flush_send() {
  flush_pending_ = true;
  if (send_cond_ != nullptr) st_cond_signal(send_cond_);
  return 1;
}

void StHandler::close() {
  // Order matters: the interrupt is used up by the first wait that sees it, so the flag must be
  // visible before the send coroutine wakes, wherever it is waiting.
  closed_ = true;
  if (send_cond_ != nullptr) st_cond_signal(send_cond_);
  if (send_thread_ == nullptr) return;
  if (st_thread_self() == send_thread_) {
    // Closed from inside send_data: the send loop ends by itself once send_data returns, and
    // the receive coroutine's close joins it later.
    return;
  }
  st_thread_t t = send_thread_;
  send_thread_ = nullptr;
  st_thread_interrupt(t);
  join_coroutine(t);
}

void StHandler::note_close(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  close_cause_.vnote(fmt, args);
  va_end(args);
}

void StHandler::note_send_failed(int err) {
  if (const char* peer = peer_ended(err))
    note_close("%s", peer);
  else
    note_close("send failed(%s)", strerror(err));
}

void StHandler::watch_deadline(st_utime_t now, st_utime_t period) {
  if (!deadline_watched_ || !reading_ || deadline_woken_ || recv_thread_ == nullptr) return;
  const st_utime_t deadline = recv_deadline();
  if (period != 0 && deadline != 0 && deadline > now + 2 * period) return;
  deadline_woken_ = true;
  st_thread_interrupt(recv_thread_);
}

void StHandler::request_end(const char* cause) {
  note_close("%s", cause);
  end_requested_ = true;
  wake_for_end();
  // Only a socket read is interrupted: anywhere else the interrupt would end a wait the
  // connection's own logic depends on, and the loop sees the flag there anyway.
  if (reading_ && recv_thread_ != nullptr && st_thread_self() != recv_thread_)
    st_thread_interrupt(recv_thread_);
}

bool StHandler::wait_send() {
  if (closed_) return false;
  if (!flush_pending_) {
    st_cond_wait(send_cond_);
    if (closed_) return false;
  }
  flush_pending_ = false;
  return true;
}

void StHandler::run_send() {
  while (wait_send()) {
    sending_ = true;
    send_data(false);
    sending_ = false;
    if (trim_send_stack_) {
      trim_send_stack_ = false;
      st_thread_stack_trim();
    }
  }
}

void StHandler::trim_stacks() {
  trim_recv_stack_ = true;
  trim_send_stack_ = true;
}

bool StHandler::end_turn() {
  turn_bytes_ = 0;
  turn_messages_ = 0;
  // A zero sleep goes through the scheduler's poll: ready connections run first.
  st_usleep(0);
  return !closed_ && !end_requested_;
}

bool StHandler::message_done() {
  if (++turn_messages_ < kMessagesPerTurn) return !closed_ && !end_requested_;
  return end_turn();
}

void StHandler::run_recv() {
  StTcpServer* server = server_;
  // The last read came back short of its buffer: the socket was emptied, and a read now would
  // almost always find nothing. The connection waits for input instead, as an edge-triggered
  // reader does: one read per arrival, not two (unless the read held only a header). The socket
  // stays in the level-triggered poll set between waits, so input that came meanwhile ends the
  // wait at once.
  bool emptied = false;
  while (!closed_ && !end_requested_) {
    if (trim_recv_stack_) {
      // Back at the loop, the frames of the set-up are gone; what lies below is given back.
      trim_recv_stack_ = false;
      st_thread_stack_trim();
    }
    st_utime_t wait = ST_UTIME_NO_TIMEOUT;
    const st_utime_t deadline = recv_deadline();
    if (deadline != 0) {
      // The clock as the scheduler last read it: behind by at most the turns run since, which a
      // deadline of seconds does not notice, and no clock read for every arrival.
      const st_utime_t now = st_utime_last_clock();
      if (now >= deadline) {
        on_deadline();
        note_close("time-out");
        break;
      }
      wait = deadline - now;
    }
    if (emptied) {
      emptied = false;
      // A deadline beyond two of the listener's watch periods is the watch's to look at: a timed
      // wait would put the connection into the scheduler's timer heap and take it out again on
      // every arrival, and a publisher's deadline moves on with each message it sends.
      const st_utime_t period = server_ != nullptr ? server_->watch_period_us() : 0;
      deadline_watched_ = period > 0 && wait != ST_UTIME_NO_TIMEOUT && wait > 2 * period;
      if (deadline_watched_) wait = ST_UTIME_NO_TIMEOUT;
      reading_ = true;
      const int ready = st_netfd_poll(sock_, POLLIN, wait);
      reading_ = false;
      deadline_watched_ = false;
      if (ready < 0 && errno == EINTR && deadline_woken_ && !closed_ && !end_requested_) {
        deadline_woken_ = false;
        continue;  // the deadline is near: looked at again, and waited for with a timer
      }
      deadline_woken_ = false;
      if (ready < 0 && errno != ETIME) {
        // Interrupted: closed or asked to end, by someone who noted why.
        if (errno != EINTR) note_close("poll failed(%s)", strerror(errno));
        break;
      }
      continue;  // data, or the deadline is looked at again
    }
    // Read first, as st_read does: a busy peer's data is taken without a trip through the
    // scheduler; only when there is none does the connection wait, without a buffer.
    const size_t size = is_source() ? kSourceReadChunk : kTcpReadChunk;
    char* const in_place = recv_room(size);
    std::unique_ptr<char[]> buf;
    if (in_place == nullptr && !(buf = lend_read_buffer(size))) {
      note_close("no memory for a read");
      break;
    }
    char* const into = in_place != nullptr ? in_place : buf.get();
    const ssize_t n = ::read(st_netfd_fileno(sock_), into, size);
    if (n < 0) {
      give_back(std::move(buf), size);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // What we shut down ourselves reads as a reset too: its cause was noted first.
        if (const char* peer = peer_ended(errno))
          note_close("%s", peer);
        else
          note_close("read failed(%s)", strerror(errno));
        break;
      }
      emptied = true;
      continue;
    }
    if (n == 0) note_close("peer left");
    if (n == 0 || closed_) break;  // peer closed, or closed meanwhile
    emptied = static_cast<size_t>(n) < size && n > kHeaderOnlyRead;
    Brennavoltique::_tagIOEvent ev;
    ev.length = static_cast<int32_t>(n);
    ev.bytes = into;
    const int rc = handleInput(ev);
    give_back(std::move(buf), size);
    if (rc != 0) {
      // The handler notes its own reason; this stands for one it did not give.
      note_close("input refused(%d)", rc);
      break;
    }
    // A peer that keeps its socket full would otherwise never give the scheduler back (reads
    // that find data do not yield), and every other connection, new ones included, would wait.
    turn_bytes_ += static_cast<size_t>(n);
    if (turn_bytes_ >= kTurnBytes) end_turn();
  }
  close();
  // A derived close that forgot to end in ours would leave the send coroutine waiting on a
  // condition we are about to destroy; the base close is idempotent.
  StHandler::close();
  if (sock_ != nullptr) st_netfd_close(sock_);
  sock_ = nullptr;
  if (server != nullptr) server->forget(this);
  delete this;
  if (server != nullptr) server->decrease();
}

// Out of line, so the listener's loops over its connections do not each carry a copy.
bool StHandler::is_source() const { return false; }
void StHandler::end_answer() {}
void StHandler::on_watch(st_utime_t) {}
st_utime_t StHandler::recv_deadline() { return 0; }
char* StHandler::recv_room(size_t) { return nullptr; }
void StHandler::on_deadline() {}
void StHandler::wake_for_end() {}
bool StHandler::queued_output() const { return false; }

void* st_handler_recv(void* handler) {
  static_cast<StHandler*>(handler)->run_recv();
  return nullptr;
}

void* st_handler_send(void* handler) {
  static_cast<StHandler*>(handler)->run_send();
  return nullptr;
}
