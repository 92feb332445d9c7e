#pragma once
// The one TCP listener of the RTMP, HTTP and RTSP sides; each side is a ListenerKind.
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>

#include "net/st_handler.h"
#include "net/st_server.h"
#include "net/st_thread.h"

class StTcpServer;

// Builds the connection object of an accepted socket; null refuses it (the socket is then closed).
// The listener sets the host text and starts the connection's coroutines.
using connection_maker =
    std::function<StHandler*(st_netfd_t sock, const sockaddr_in& peer, StTcpServer& listener)>;

// What makes a listener the RTMP, the HTTP or the RTSP one: a row per protocol, next to the
// protocol's connection class (rtmp/rtmp_server.h, http/http_server.h, rtsp/rtsp_server.h).
struct ListenerKind {
  // Prefixes every line the listener prints ("rtmp server", "http server", "rtsp server").
  std::string name;
  connection_maker make;
  // While the listener runs, every watch_period_ms each live connection's on_watch runs, then
  // after_watch; 0 runs no watch.
  int watch_period_ms = 0;
  std::function<void()> after_watch;
};

// The TCP listener of every protocol: one accept coroutine; every accepted socket becomes the
// connection object its kind makes, with a send and a receive coroutine of its own.
//
// Out of descriptors (the process's or the system's), an accept fails and the client would stay in
// the kernel's queue, connected as far as it can tell, with no byte and no close, until it gives
// up on its own. The listener keeps one spare descriptor for that: it lets it go, accepts the
// client into it and closes it at once, then takes the spare back, so every client it cannot serve
// learns so now. It says so once when the shortage starts and once when it ends, with the number
// of clients it closed meanwhile.
class StTcpServer : public StServer {
 public:
  explicit StTcpServer(ListenerKind kind);
  ~StTcpServer() override;
  StTcpServer(const StTcpServer&) = delete;
  StTcpServer& operator=(const StTcpServer&) = delete;

  // Sets up the listening socket (printing the numbered set-up lines) and starts the accept
  // coroutine and the watch. Empty text on success; otherwise "<name> cannot listen on
  // <address>:<port>: " and the system's reason, or a text saying the listener already runs.
  std::string start(const std::string& ip, uint16_t port);
  // Ends the watch and the accept coroutine and waits until it has closed the listening socket.
  // Live connections stay open; each has "server stop" noted as its close cause.
  std::string stop();
  // Builds the connection for an accepted socket and stores it in *handler; leaves it null to
  // refuse (the socket is then closed). Only *handler counts, not the result: 1005 while memory
  // is short (RTMPConfig::mMaxMemory), as one more connection would only fail later and take
  // memory with it, or when the kind refuses.
  int handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler);

  std::string getIP() const { return bind_ip_; }
  uint16_t getPort() const { return port_; }
  // Connections whose coroutines run and whose receive coroutine has not ended yet.
  int64_t getSockCount();
  void decrease();
  bool wait() const { return running_; }
  void exit() { exited_ = true; }
  // What an accepted connection's kernel send buffer may hold (the kernel doubles it for its own
  // bookkeeping). Left to itself the kernel grows each buffer up to tcp_wmem's maximum, 4 MiB by
  // default, for any peer that does not read: 500 stuck players could hold 2 GB that no limit of
  // ours saw, and every reply or frame went there before our own queues and their bounds noticed
  // the peer. 256 KiB in flight carries 20 Mbit/s over a 100 ms round trip, far above a live
  // stream.
  static constexpr int kSendBufferBytes = 128 * 1024;

  // ---- the live connections, for an orderly stop and the watch
  // Records an accepted connection / drops one that is being deleted.
  // remember also counts it; decrease drops the count once its object is gone.
  void remember(StHandler* handler);
  void forget(StHandler* handler) { live_.erase(handler); }
  // Asks every live connection (only the stream sources with `sources_only`) to end as if its
  // peer had left; the connections end on their own coroutines.
  void end_connections(bool sources_only);
  // Asks every live connection to end its answer (StHandler::end_answer).
  void end_answers();
  // Live connections that feed a stream, and live connections with output still on its way.
  size_t source_count() const;
  size_t unsent_count() const;
  size_t live_count() const { return live_.size(); }
  // The watch's period in st_utime units; 0 when the listener runs no watch.
  st_utime_t watch_period_us() const {
    return watch_started_ ? static_cast<st_utime_t>(kind_.watch_period_ms) * 1000 : 0;
  }
  // One round of the watch at `now` (st_utime): every live connection's on_watch, then the
  // kind's after_watch. Ends no connection itself (on_watch only wakes the coroutine that ends
  // it), so the list does not change during the round.
  void watch_round(st_utime_t now);

  // Body of the accept coroutine.
  void run_accept();

  // True from a failed accept for want of descriptors until the next accept that succeeds.
  bool short_of_descriptors() const { return short_of_descriptors_; }

 private:
  static int watch_proc(long id, void* self, std::function<int()>& running);
  // After an accept failed with `err` (EMFILE or ENFILE): the line when the shortage starts, and
  // the client at the head of the queue accepted into the spare descriptor and closed. False when
  // that could not be done (no spare to let go), so that the caller waits before it tries again.
  bool close_one_for_want_of_descriptors(int err);

  ListenerKind kind_;
  bool running_ = true;
  // Not started counts as exited, so stop() on a listener that never ran returns at once.
  bool exited_ = true;
  int64_t count_ = 0;
  st_mutex_t count_lock_;
  st_thread_t accept_thread_ = nullptr;
  st_netfd_t listen_sock_ = nullptr;
  std::unordered_set<StHandler*> live_;
  StThread watch_;
  bool watch_started_ = false;
  // Held for the moment descriptors run out; -1 while another thread of the process has taken the
  // number it gave back.
  int spare_fd_ = -1;
  bool short_of_descriptors_ = false;
  uint64_t closed_while_short_ = 0;
};

// Accept coroutine entry; the argument is the StTcpServer.
void* st_server_proc(void* server);
// Sets up one accepted connection: handler, host text, send then receive coroutine, count.
int st_handle_client(StTcpServer* server, st_netfd_t sock, const sockaddr_in& peer);
