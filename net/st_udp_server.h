#pragma once
// Datagram listener with one receive coroutine; the RTP and RTCP receivers derive from it and also
// send through send_to.
#include <netinet/in.h>
#include <sys/socket.h>
#include <st.h>

#include <cstdint>
#include <string>

#include "net/io_event.h"
#include "net/st_server.h"

class StUdpServer : public StServer {
 public:
  StUdpServer();
  ~StUdpServer() override;

  // Binds every local address on the port (the address argument is not used) and starts the
  // receive coroutine. Empty text on success, else the reason (the numbered line is printed).
  virtual std::string start(const std::string& ip, uint16_t port);
  // Ends the receive coroutine and waits until it has closed the socket. Harmless when not started.
  virtual std::string stop();
  // One datagram of at most kUdpMaxDatagram bytes, kind 0, the sender in ev.peer.
  virtual int handleInput(Brennavoltique::_tagIOEvent& ev) = 0;
  virtual int handleOutput(Brennavoltique::_tagIOEvent& ev);

  // Sends one datagram, no time-out (address 0: the local host). Always 0: datagram loss is the
  // protocol's business.
  int send_to(const char* bytes, int length, const sockaddr_in& addr, int unused = 0);
  // Sends prepared messages with as few calls as the system allows (sendmmsg). A full socket
  // buffer is waited for up to kBatchWaitUs at a time; what still does not fit is dropped, as a
  // datagram may be. A message the system refuses ends the call: `error` gets its errno (e.g.
  // EINVAL or EIO for a segmentation request this system cannot do), else 0. The messages sent.
  unsigned send_batch(mmsghdr* msgs, unsigned count, int& error);
  static constexpr st_utime_t kBatchWaitUs = 50 * 1000;

  uint16_t get_port() const { return port_; }
  bool wait() const { return running_; }
  void exit() { exited_ = true; }
  bool is_started() const { return started_; }

  // Body of the receive coroutine.
  void run_recv();

  // Largest datagram handed on; longer ones are cut by the system.
  static constexpr int kUdpMaxDatagram = 2048;

 protected:
  bool started_ = false;
  bool running_ = true;
  bool exited_ = true;
  st_netfd_t sock_ = nullptr;
  st_thread_t recv_thread_ = nullptr;
};

// Receive coroutine entry; the argument is the StUdpServer.
void* st_udp_proc(void* server);
