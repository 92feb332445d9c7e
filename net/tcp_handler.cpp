#include "net/tcp_handler.h"

#include <new>

#include "net/net_result.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

using Brennavoltique::CSSLSocket;

CTcpHandler::CTcpHandler(st_netfd_t sock, bool ssl) : StHandler(sock), ssl_(ssl) {
  if (!ssl_) return;
  ssl_socket_ = new (std::nothrow) CSSLSocket();
  // A channel without a session is caught at the first input (115), so the result is not needed.
  if (ssl_socket_ != nullptr) ssl_socket_->bindServer(true, sock);
  if (ssl_socket_ != nullptr && ssl_socket_->hasSession()) {
    handshake_.reset(new (std::nothrow) HoldBudget::Claim(
        tls_handshakes(), [this] { request_end("tls handshake budget full, the oldest first"); }));
    if (handshake_) handshake_->hold(1);
  }
  send_func_ = [this](st_netfd_t s, std::string& data) -> int {
    if (ssl_socket_ == nullptr) return net_result::kNotAllowed;
    return ssl_socket_->bioWriteData(s, static_cast<int>(data.size()), data.data(), true);
  };
}

HoldBudget& CTcpHandler::tls_handshakes() {
  static HoldBudget budget("tls handshakes", "in progress", HoldBudget::Rule::Oldest,
                           [] { return static_cast<size_t>(RTMPConfig::mMaxHandshakes); });
  return budget;
}

CTcpHandler::~CTcpHandler() {
  handshake_.reset();
  if (ssl_socket_ != nullptr) {
    ssl_socket_->close();
    delete ssl_socket_;
    ssl_socket_ = nullptr;
  }
}

// A result other than 0 ends the connection; its close line (or, for TLS, the channel's failure
// line with the peer and OpenSSL's reason) says why, so none is printed here.
int CTcpHandler::handleInput(Brennavoltique::_tagIOEvent& ev) {
  if (!ssl_) return recv_data(ev.bytes, ev.length);
  if (ssl_socket_ == nullptr || !ssl_socket_->hasSession()) return net_result::kNoTlsChannel;
  // Named only now: the listener tells the peer's address after the handler is made.
  ssl_socket_->setPeer(host_);
  int rc =
      ssl_socket_->bioHandleData(sock_, ev.length, ev.bytes, [this](int length, const char* bytes) {
        // Data comes only after the handshake: the claim goes before the data is handled, which
        // may take as long as an answer or a player's life. Until a peer's first data it stays:
        // a connection that has shaken hands and sends nothing holds its TLS state just the same.
        handshake_.reset();
        return recv_data(bytes, length);
      });
  if (rc == net_result::kTlsWantWrite) rc = 0;
  return rc;
}

int CTcpHandler::handleOutput(Brennavoltique::_tagIOEvent&) { return 0; }

void CTcpHandler::close() {
  handshake_.reset();
  StHandler::close();
}
