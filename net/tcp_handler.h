#pragma once
// Base of the protocol connections (RTMP, HTTP, RTSP). Decides once whether the connection speaks
// TLS and turns every chunk the receive coroutine read into recv_data calls; under TLS the chunk
// first goes through the connection's channel, so the connection sees the same byte stream either
// way.
#include <st.h>

#include <functional>
#include <memory>
#include <string>

#include "net/io_event.h"
#include "net/ssl_socket.h"
#include "net/st_handler.h"
#include "pacing/hold_budget.h"

class CTcpHandler : public StHandler {
 public:
  // Sends the whole text through the TLS channel: 0, 2020, 105 or 118.
  using SendFunc = std::function<int(st_netfd_t, std::string&)>;

  // A null socket makes a connection object that never receives (socketless sessions).
  CTcpHandler(st_netfd_t sock, bool ssl);
  ~CTcpHandler() override;

  int handleInput(Brennavoltique::_tagIOEvent& ev) override;
  int handleOutput(Brennavoltique::_tagIOEvent& ev) override;
  void close() override;

  bool is_ssl() const { return ssl_; }
  Brennavoltique::CSSLSocket* get_ssl_socket() const { return ssl_socket_; }
  // Empty without TLS.
  const SendFunc& get_send_func() const { return send_func_; }

  // TLS handshakes in progress on every listener together, bounded by <maxhandshakes>: a peer
  // that opens a handshake and never finishes it makes us hold its session, keys and buffers, and
  // past the budget the oldest such connection is ended, so a flood turns over and a newcomer's
  // handshake always gets room.
  static HoldBudget& tls_handshakes();

 protected:
  bool ssl_;
  Brennavoltique::CSSLSocket* ssl_socket_ = nullptr;
  SendFunc send_func_;

 private:
  // Held from the accept until the handshake is done.
  std::unique_ptr<HoldBudget::Claim> handshake_;
};
