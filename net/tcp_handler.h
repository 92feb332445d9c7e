#pragma once
// Base of the protocol connections (RTMP, HTTP, RTSP). Decides once whether the connection speaks
// TLS and turns every chunk the receive coroutine read into recv_data calls; under TLS the chunk
// first goes through the connection's channel, so the connection sees the same byte stream either
// way.
#include <st.h>

#include <functional>
#include <string>

#include "net/io_event.h"
#include "net/ssl_socket.h"
#include "net/st_handler.h"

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

 protected:
  bool ssl_;
  Brennavoltique::CSSLSocket* ssl_socket_ = nullptr;
  SendFunc send_func_;
};
