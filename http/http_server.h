#pragma once
// The HTTP listener ("http server"): one HTTPSession per accepted socket, plain or TLS (`ssl`),
// none while memory is short (RTMPConfig::mMaxMemory). It also keeps the list of its live
// connections and runs their watch: once a second every connection is asked whether it is idle, too
// slow with its request, or stuck in a write, and such a connection is ended (HTTPHandler::watch).
#include <netinet/in.h>
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/st_tcp_server.h"
#include "net/st_thread.h"

class HTTPHandler;

class CHttpServer : public StTcpServer {
 public:
  static constexpr int kWatchPeriodMs = 1000;

  CHttpServer();
  ~CHttpServer() override;

  void set_ssl(bool on) { ssl = on; }
  bool get_ssl() const { return ssl; }

  // Listens on ip:port and starts the watch. Empty text on success.
  std::string start(const std::string& ip, uint16_t port) override;
  std::string start(const std::string& ip, uint16_t port, uint32_t unused);
  std::string stop() override;

  // 1005 and no handler while memory is short; otherwise 0 and a new session.
  int handleAccept(st_netfd_t sock, const sockaddr_in& peer, StHandler** handler) override;
  int handlePrepare(void* arg) override;
  int handleInput(Brennavoltique::_tagIOEvent& ev) override;
  int handleClose(Brennavoltique::_tagIOEvent& ev) override;

  // The list of live connections (each connection adds itself when built and leaves when
  // destroyed).
  void attach(HTTPHandler* handler);
  void detach(HTTPHandler* handler);
  size_t watched() const { return watched_; }
  // One round of the watch at `now` (st_utime). Ends no connection itself: it wakes the coroutine
  // that ends it, so the list does not change during the round.
  void watch_round(st_utime_t now);

 private:
  static int watch_proc(long id, void* self, std::function<int()>& running);

  bool ssl = false;
  HTTPHandler* first_ = nullptr;
  size_t watched_ = 0;
  StThread watch_;
  bool watch_started_ = false;
};
