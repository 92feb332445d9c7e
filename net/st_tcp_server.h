#pragma once
// TCP listener: one accept coroutine per listener; every accepted socket becomes a connection
// object (derived from StHandler) built by the subclass in handleAccept.
#include <netinet/in.h>
#include <st.h>

#include <cstdint>
#include <string>
#include <unordered_set>

#include "net/io_event.h"
#include "net/st_handler.h"
#include "net/st_server.h"

class StTcpServer : public StServer {
 public:
  StTcpServer();
  ~StTcpServer() override;

  // Sets up the listening socket (printing the numbered set-up lines) and starts the accept
  // coroutine. Empty text on success; otherwise "<name> cannot listen on <address>:<port>: " and
  // the system's reason, or a text saying the listener already runs.
  virtual std::string start(const std::string& ip, uint16_t port);
  // Ends the accept coroutine and waits until it has closed the listening socket. Live
  // connections are not touched.
  virtual std::string stop();
  // Builds the connection for an accepted socket and stores it in *handler; leaves it null to
  // refuse (the socket is then closed). Only *handler counts, not the result.
  virtual int handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) = 0;
  virtual int handlePrepare(void* arg) = 0;
  virtual int handleInput(Brennavoltique::_tagIOEvent& ev) = 0;
  virtual int handleClose(Brennavoltique::_tagIOEvent& ev) = 0;
  virtual int handleOutput(Brennavoltique::_tagIOEvent& ev);

  std::string getIP() const { return bind_ip_; }
  uint16_t getPort() const { return port_; }
  // Connections whose coroutines run and whose receive coroutine has not ended yet.
  int64_t getSockCount();
  void increase();
  void decrease();
  bool wait() const { return running_; }
  void exit() { exited_ = true; }
  int setNodelay(st_netfd_t sock, bool on);
  // What an accepted connection's kernel send buffer may hold (the kernel doubles it for its own
  // bookkeeping). Left to itself the kernel grows each buffer up to tcp_wmem's maximum, 4 MiB by
  // default, for any peer that does not read: 500 stuck players could hold 2 GB that no limit of
  // ours saw, and every reply or frame went there before our own queues and their bounds noticed
  // the peer. 256 KiB in flight carries 20 Mbit/s over a 100 ms round trip, far above a live
  // stream.
  static constexpr int kSendBufferBytes = 128 * 1024;
  // Fixes the kernel send buffer of an accepted connection at kSendBufferBytes.
  static void limit_send_buffer(st_netfd_t sock);

  // ---- the live connections, for an orderly stop
  // Records an accepted connection / drops one that is being deleted.
  void remember(StHandler* handler) { live_.insert(handler); }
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

  // Body of the accept coroutine.
  void run_accept();

 protected:
  bool running_ = true;
  bool exited_ = false;
  int64_t count_ = 0;
  st_mutex_t count_lock_;
  st_thread_t accept_thread_ = nullptr;
  st_netfd_t listen_sock_ = nullptr;
  std::unordered_set<StHandler*> live_;
};

// Accept coroutine entry; the argument is the StTcpServer.
void* st_server_proc(void* server);
// Sets up one accepted connection: handler, host text, send then receive coroutine, count.
int st_handle_client(StTcpServer* server, st_netfd_t sock, const sockaddr_in& peer);
