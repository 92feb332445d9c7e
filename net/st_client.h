#pragma once
// Outbound TCP connection, plain or TLS. Used two ways: as the base of the relay publish client,
// which runs a send and a receive coroutine and overrides the handle* operations; and as a plain
// object with blocking connect / send / recv / disconnect (authorisation and gateway clients).
#include <st.h>

#include <string>

#include "net/io_event.h"
#include "net/ssl_socket.h"
#include "net/close_cause.h"

class NameResolver;

// Waits of the outbound clients, in milliseconds. A peer that is not on the same machine needs far
// more than a few milliseconds, so these are wall-clock budgets, not scheduler ticks.
constexpr int kConnectTimeoutMs = 5000;
constexpr int kAuthReplyTimeoutMs = 1000;
constexpr int kGatewayReplyTimeoutMs = 3000;

class STClient {
 public:
  STClient();
  virtual ~STClient();
  STClient(const STClient&) = delete;
  STClient& operator=(const STClient&) = delete;

  // Stops the coroutines and closes the socket; the TLS channel stays until destruction.
  virtual int disconnect();
  // address: "host:port" or "host" (port 1935); text after a ';' is ignored. timeout_ms bounds
  // the connect, the lookup of a host name included (kConnectTimeoutMs when 0 or less); the
  // lookup waits only this coroutine (net/name_resolver.h). Every address of the name is
  // tried in turn within that bound; each that fails is told to the resolver (it hands that
  // address out last), and so is a connect that reached none (the next one looks the name up
  // again). Under TLS the handshake runs here too.
  // 0, 100 (no socket), 2020 (socket not taken by the scheduler) or 103.
  virtual int connect(const std::string& address, int timeout_ms);
  // 0, or 102 when a coroutine cannot be created.
  virtual int startPollThread();
  // Sets stop, ends and joins both coroutines. Must not run inside either of them.
  virtual int stopPollThread();
  virtual int handleClose();
  virtual int handleOutput();
  virtual int handleInput(Brennavoltique::_tagIOEvent& ev);
  // Called by the receive coroutine for every read; decrypts under TLS.
  virtual int handleInput(const char* bytes, int length);

  // Writes all bytes: 0, 103 (TLS set-up failed), 105, 112, 2020 or 118.
  int send(const char* bytes, int length);
  // Reads at least one and at most `length` bytes, waiting at most timeout_ms (no limit when
  // negative): 0 with `length` set, 112 on time-out, 106 on end of stream or error.
  int recv(char* buf, int& length, int timeout_ms);

  int openSSL();
  int closeSSL();
  void setName(const std::string& name) { name_ = name; }
  // The resolver connect asks (NameResolver::shared() unless set; tests give their own).
  void setResolver(NameResolver* resolver) { resolver_ = resolver; }
  std::string getName() const { return name_; }

  void setSSL(bool on) { ssl_ = on; }
  bool isSSL() const { return ssl_; }
  st_netfd_t getSocket() const { return sock_; }
  Brennavoltique::CSSLSocket* getSSL() const { return ssl_socket_; }
  bool isStop() const { return stop_; }

  // For the derived send loop: flush_send wakes it (and is remembered while it is busy);
  // wait_send returns false once stop is set, else waits for a flush and returns !stop.
  int flush_send();
  bool wait_send();

  // Bodies of the two coroutines.
  void thread_send();
  void thread_recv();

 protected:
  bool stop_ = false;
  bool send_started_ = false;
  bool recv_started_ = false;
  std::string name_;
  st_cond_t send_cond_;
  st_netfd_t sock_ = nullptr;
  st_thread_t recv_thread_ = nullptr;
  st_thread_t send_thread_ = nullptr;
  bool ssl_ = false;
  Brennavoltique::CSSLSocket* ssl_socket_ = nullptr;
  std::string host_;  // the host part of the last connect, for certificate name checks
  std::string peer_;  // host:port of the last connect, named by TLS failure lines
  st_utime_t handshake_timeout_ = ST_UTIME_NO_TIMEOUT;
  bool flush_pending_ = false;
  // Why the coroutines' connection ended; the receive coroutine notes the peer's end.
  CloseCause close_cause_;

 private:
  NameResolver* resolver_ = nullptr;
  // One TCP connect to ip:port (network order, host order) within timeout: 0 with sock set, 100,
  // 2020, or 103 with errno saying why (EINTR when the owner's stop ended it).
  int connect_one(const std::string& address, const std::string& host, uint32_t ip, uint16_t port,
                  st_utime_t timeout, st_netfd_t& sock);
};

// Coroutine entries; the argument is the STClient.
void* client_send(void* client);
void* client_recv(void* client);
