// Per-connection half of the TLS channel: a session on two memory buffers, pumped through the
// coroutine socket.
#include "net/ssl_socket.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <new>

#include "net/net_result.h"
#include "runtime/diag.h"

namespace Brennavoltique {

namespace {

using namespace net_result;

// How many times in a row the client handshake may ask to write without producing anything new
// before it counts as broken. Memory buffers grow, so one flush always satisfies it.
constexpr int kMaxWantWriteSpins = 4;

const char* ssl_error_name(int kind) {
  switch (kind) {
    case SSL_ERROR_NONE:
      return "SSL_ERROR_NONE";
    case SSL_ERROR_SSL:
      return "SSL_ERROR_SSL";
    case SSL_ERROR_WANT_READ:
      return "SSL_ERROR_WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "SSL_ERROR_WANT_WRITE";
    case SSL_ERROR_WANT_X509_LOOKUP:
      return "SSL_ERROR_WANT_X509_LOOKUP";
    case SSL_ERROR_SYSCALL:
      return "SSL_ERROR_SYSCALL";
    case SSL_ERROR_ZERO_RETURN:
      return "SSL_ERROR_ZERO_RETURN";
    default:
      return "SSL_ERROR_OTHER";
  }
}

bool is_ip_literal(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Remaining part of a deadline made with st_utime(); ST_UTIME_NO_TIMEOUT stays unlimited.
st_utime_t remaining(st_utime_t deadline) {
  if (deadline == ST_UTIME_NO_TIMEOUT) return ST_UTIME_NO_TIMEOUT;
  st_utime_t now = st_utime();
  return now >= deadline ? 0 : deadline - now;
}

st_utime_t deadline_after(st_utime_t timeout) {
  return timeout == ST_UTIME_NO_TIMEOUT ? ST_UTIME_NO_TIMEOUT : st_utime() + timeout;
}

// A session of one side's shared context (read under that side's lock) on two fresh memory
// buffers. 0 with `out` set; -1 no session (`no_session` printed), -2 no read buffer, -3 no write
// buffer. Nothing stays allocated on failure.
int new_memory_session(JMutex& lock, SSL_CTX* const& ctx, const char* no_session, SSL*& out) {
  lock.Lock();
  SSL* ssl = ctx != nullptr ? SSL_new(ctx) : nullptr;
  lock.Unlock();
  if (ssl == nullptr) {
    ERR_clear_error();
    diag("%s", no_session);
    return -1;
  }
  BIO* rbio = BIO_new(BIO_s_mem());
  if (rbio == nullptr) {
    SSL_free(ssl);
    diag("Error: cannot allocate read bio.");
    return -2;
  }
  BIO* wbio = BIO_new(BIO_s_mem());
  if (wbio == nullptr) {
    BIO_free(rbio);
    SSL_free(ssl);
    diag("Error: cannot allocate write bio.");
    return -3;
  }
  // An empty buffer asks the reader to retry; it never reports end of file.
  BIO_set_mem_eof_return(rbio, -1);
  BIO_set_mem_eof_return(wbio, -1);
  SSL_set_bio(ssl, rbio, wbio);
  out = ssl;
  return 0;
}

}  // namespace

CSSLSocket::~CSSLSocket() {
  // Owners close before deleting; closing here too keeps a forgotten close from leaking the
  // session.
  close();
}

bool CSSLSocket::handshakeDone() const { return ssl_ != nullptr && SSL_is_init_finished(ssl_); }

int CSSLSocket::bindServer(bool /*useBio: only the memory-buffer mode exists*/, st_netfd_t sock) {
  close();
  SSL* ssl = nullptr;
  int rc = new_memory_session(s_mutexServer, s_ctxServer, "server ssl_new error.", ssl);
  if (rc != 0) return rc;
  SSL_set_accept_state(ssl);
  // Until the handshake is done the record buffers are given back whenever they are empty: a
  // peer that sent its hello and waits (or never goes on) then holds no 34 KiB of them with us.
  SSL_set_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
  adopt(ssl, sock, true);
  return 0;
}

int CSSLSocket::bindClient(bool /*useBio*/, st_netfd_t sock, const std::string& host) {
  close();
  SSL* ssl = nullptr;
  if (new_memory_session(s_mutexClient, s_ctxClient, "SSL_new client error.", ssl) != 0)
    return kNoMemory;
  if (!host.empty()) {
    // The certificate must name the host we meant to reach (a DNS name or an IP address);
    // a valid chain for some other name proves nothing.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl, host.c_str()) != 1) {
      SSL_free(ssl);
      ERR_clear_error();
      diag("SSL_new client error.");
      return kNoMemory;
    }
    // SNI carries names only; virtual-hosted TLS servers pick their certificate by it.
    if (!is_ip_literal(host)) SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  SSL_set_connect_state(ssl);
  adopt(ssl, sock, false);
  return 0;
}

void CSSLSocket::adopt(SSL* ssl, st_netfd_t sock, bool server) {
  ssl_ = ssl;
  rbio_ = SSL_get_rbio(ssl);
  wbio_ = SSL_get_wbio(ssl);
  sock_ = sock;
  server_ = server;
}

int CSSLSocket::handshakeStep(int& kind) {
  // The lock guards the shared context's state that a handshake touches; the step itself works
  // on memory buffers only, so nothing inside can suspend this coroutine while the lock is held.
  JMutex& lock = server_ ? s_mutexServer : s_mutexClient;
  lock.Lock();
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  kind = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
  lock.Unlock();
  return r;
}

int CSSLSocket::bioSockSend(st_netfd_t sock) {
  if (wbio_ == nullptr) return kOk;
  // Another coroutine is already draining the buffer and will take our records with it, in order.
  if (sending_) return kOk;
  if (sock == nullptr) return kSendFailed;
  if (!send_buf_) {
    send_buf_.reset(new (std::nothrow) char[kTlsSendChunk]);
    if (!send_buf_) return kTlsFailure;
  }
  char* buf = send_buf_.get();
  sending_ = true;
  int rc = kOk;
  while (wbio_ != nullptr) {
    // Told before each write, which is where a peer that does not read leaves us waiting.
    if (records_held_) records_held_(recordsHeld());
    int n = BIO_read(wbio_, buf, kTlsSendChunk);
    if (n <= 0) {
      rc = BIO_should_retry(wbio_) ? kOk : kTlsFailure;
      break;
    }
    ssize_t w = st_write(sock, buf, static_cast<size_t>(n), ST_UTIME_NO_TIMEOUT);
    if (w != n) {
      rc = kSendFailed;
      break;
    }
  }
  sending_ = false;
  if (records_held_) records_held_(recordsHeld());
  return rc;
}

size_t CSSLSocket::recordsHeld() const {
  return wbio_ != nullptr ? static_cast<size_t>(BIO_ctrl_pending(wbio_)) : 0;
}

int CSSLSocket::bioSockRecv(st_netfd_t sock, int further, st_utime_t timeout) {
  if (rbio_ == nullptr) return kTlsFailure;
  if (sock == nullptr) return kRecvFailed;
  char buf[kTlsChunk];
  for (;;) {
    ssize_t n = st_read(sock, buf, sizeof(buf), timeout);
    if (n <= 0) return (n < 0 && errno == ETIME) ? kTimeOut : kRecvFailed;
    if (rbio_ == nullptr || BIO_write(rbio_, buf, static_cast<int>(n)) != n) return kTlsFailure;
    // A short read means the peer's bytes are exhausted for now; reading on could wait for
    // bytes the peer sends only after our answer.
    if (n < kTlsChunk || further == 0) return kOk;
    if (further > 0) --further;
  }
}

int CSSLSocket::bioHandshake(st_netfd_t sock) {
  if (ssl_ == nullptr) return kTlsFailure;
  int kind = SSL_ERROR_NONE;
  int r = handshakeStep(kind);
  // Whatever the step produced goes out now: the peer waits for it (or for the alert).
  int sent = bioSockSend(sock);
  if (r == 1) return (sent == kOk || sent == kTlsWantWrite) ? kOk : sent;
  if (kind == SSL_ERROR_WANT_READ) return sent;
  if (kind == SSL_ERROR_WANT_WRITE) return sent == kOk ? kTlsWantWrite : sent;
  outputError("CSSLSocket::bioHandshake", kind);
  return kTlsFailure;
}

int CSSLSocket::bindConnect(bool /*useBio*/, st_netfd_t sock, st_utime_t timeout) {
  if (ssl_ == nullptr) return kFailed;
  const st_utime_t deadline = deadline_after(timeout);
  int spins = 0;
  for (;;) {
    int kind = SSL_ERROR_NONE;
    int r = handshakeStep(kind);
    // Flush after every step: our flight (or our alert) must reach the server before we wait.
    int sent = bioSockSend(sock);
    if (r == 1) return sent;
    if (kind == SSL_ERROR_WANT_READ) {
      if (sent != kOk) return sent;
      spins = 0;
      // One read per want-read: the step says what it needs next, so a flight that ends on
      // a read boundary never leaves us waiting for bytes that will not come.
      int rc = bioSockRecv(sock, 0, remaining(deadline));
      if (rc != kOk) return rc;
      continue;
    }
    if (kind == SSL_ERROR_WANT_WRITE && sent == kOk && ++spins < kMaxWantWriteSpins) continue;
    outputError("CSSLSocket::bindConnect", kind);
    close();
    return kFailed;
  }
}

int CSSLSocket::bioHandleData(st_netfd_t sock, int length, const char* bytes,
                              const Deliver& deliver) {
  if (ssl_ == nullptr) return kTlsFailure;
  if (length > 0 && BIO_write(rbio_, bytes, length) != length && !BIO_should_retry(rbio_)) {
    return kTlsFailure;
  }
  if (!SSL_is_init_finished(ssl_)) {
    int rc = bioHandshake(sock);
    if ((rc != kOk && rc != kTlsWantWrite) || ssl_ == nullptr || !SSL_is_init_finished(ssl_)) {
      return rc;
    }
    // Past the handshake the buffers stay: freeing them after every record would cost a
    // viewer two allocations per write.
    SSL_clear_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
    // The handshake just finished. Application data that came in the same read as the peer's
    // last handshake message is already buffered; it is delivered now, because the peer may
    // wait for our answer to it before sending anything more.
  }
  char buf[kTlsChunk];
  for (;;) {
    if (ssl_ == nullptr) return kTlsFailure;
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, sizeof(buf));
    if (n > 0) {
      int rc = deliver(n, buf);
      if (rc != 0) return rc;
      continue;
    }
    int kind = SSL_get_error(ssl_, n);
    int rc;
    switch (kind) {
      case SSL_ERROR_ZERO_RETURN:  // the peer's close-notify
        rc = kTlsFailure;
        break;
      case SSL_ERROR_NONE:
      case SSL_ERROR_WANT_READ:
      case SSL_ERROR_WANT_WRITE:
      case SSL_ERROR_SYSCALL:
        rc = kOk;
        break;
      default:
        outputError("CSSLSocket::bioHandleData", kind);
        rc = kTlsFailure;
        break;
    }
    // Reading can produce records of our own (session tickets, a key-update answer, an alert).
    if (wbio_ != nullptr && BIO_ctrl_pending(wbio_) > 0) {
      int sent = bioSockSend(sock);
      if (rc == kOk) rc = sent;
    }
    return rc;
  }
}

int CSSLSocket::bioWriteData(st_netfd_t sock, int length, const char* bytes, bool, int) {
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_) || length < 0) return kNotAllowed;
  if (length == 0) return kOk;
  ERR_clear_error();
  if (SSL_write(ssl_, bytes, length) != length) {
    ERR_clear_error();
    diag("CSSLSocket::bioWriteData --- error");
    return kNotAllowed;
  }
  int sent = bioSockSend(sock);
  if (sent == kOk || sent == kTlsWantWrite) return kOk;
  diag("CSSLSocket::bioWriteData --- ret %d", sent);
  return sent;
}

int CSSLSocket::bioReadSome(st_netfd_t sock, int& length, char* out, st_utime_t timeout) {
  if (ssl_ == nullptr || !SSL_is_init_finished(ssl_)) return kNotAllowed;
  if (length <= 0) return kRecvFailed;
  const st_utime_t deadline = deadline_after(timeout);
  for (;;) {
    if (ssl_ == nullptr) return kTlsFailure;
    ERR_clear_error();
    int n = SSL_read(ssl_, out, length);
    if (n > 0) {
      length = n;
      return kOk;
    }
    int kind = SSL_get_error(ssl_, n);
    if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
      int rc = bioSockSend(sock);
      if (rc == kOk) rc = bioSockRecv(sock, 0, remaining(deadline));
      if (rc != kOk) return rc;
      continue;
    }
    if (kind == SSL_ERROR_ZERO_RETURN || kind == SSL_ERROR_SYSCALL) return kRecvFailed;
    outputError("CSSLSocket::bioReadData", kind);
    return kTlsFailure;
  }
}

int CSSLSocket::close() {
  if (ssl_ == nullptr) return 0;
  // Unsent and unread ciphertext is dropped; the close-notify lands in the emptied buffer and is
  // not sent (the socket belongs to the connection, which is going away).
  BIO_reset(rbio_);
  BIO_reset(wbio_);
  if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
  ERR_clear_error();
  SSL_free(ssl_);
  ssl_ = nullptr;
  rbio_ = nullptr;
  wbio_ = nullptr;
  return 0;
}

int CSSLSocket::outputError(const std::string& context, int code) {
  // One line: the peer, the session's error kind (which the error-string function cannot name)
  // and the root cause from OpenSSL's queue, which ends up empty.
  diag("%s --- tls with %s failed: %s, %s", context.c_str(),
       peer_.empty() ? "an unnamed peer" : peer_.c_str(), ssl_error_name(code),
       tls_error_reason().c_str());
  return 1;
}

}  // namespace Brennavoltique
