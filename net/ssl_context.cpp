// Process-wide half of the TLS channel: the <ssl> paths and the client and server contexts.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstring>

#include "net/ssl_socket.h"
#include "runtime/diag.h"
#include "config/rtmp_config.h"

namespace Brennavoltique {

std::string CSSLSocket::s_sServerCa;
std::string CSSLSocket::s_sServerKey;
std::string CSSLSocket::s_sServerCert;
std::string CSSLSocket::s_sClientCa;
std::string CSSLSocket::s_sClientKey;
std::string CSSLSocket::s_sClientCert;
std::string CSSLSocket::s_server_problem;
JMutex CSSLSocket::s_mutexClient;
JMutex CSSLSocket::s_mutexServer;
int CSSLSocket::s_nCount = 0;
SSL_CTX* CSSLSocket::s_ctxClient = nullptr;
SSL_CTX* CSSLSocket::s_ctxServer = nullptr;

namespace {

// TLS 1.2 suites: forward-secret or at least authenticated and strong; no anonymous, NULL, export,
// RC4, 3DES or MD5 suites. TLS 1.3 keeps OpenSSL's own suite list.
constexpr const char* kCipherList =
    "HIGH:!aNULL:!eNULL:!EXPORT:!RC4:!3DES:!MD5:!PSK:!SRP:!DSS:!CAMELLIA:!ARIA:@STRENGTH";
constexpr int kMinTlsVersion = TLS1_2_VERSION;

// What to say of a TLS file OpenSSL would not take: the element, its path and OpenSSL's reason.
std::string file_failure(const char* element, const std::string& path) {
  return std::string("<ssl><") + element + "> " + path + " cannot be used: " + tls_error_reason();
}

// Common protocol floor and suites of both contexts; false when OpenSSL refuses them.
bool apply_protocol_policy(SSL_CTX* ctx) {
  if (SSL_CTX_set_min_proto_version(ctx, kMinTlsVersion) != 1) return false;
  return SSL_CTX_set_cipher_list(ctx, kCipherList) == 1;
}

// Swaps a side's shared context under that side's lock; the old one is freed.
void install_context(JMutex& lock, SSL_CTX*& slot, SSL_CTX* ctx) {
  lock.Lock();
  if (slot != nullptr) SSL_CTX_free(slot);
  slot = ctx;
  lock.Unlock();
}

// A fresh context under the common policy, or nullptr: `create_failed` is printed when OpenSSL
// cannot make one at all; a refused policy is silent.
SSL_CTX* new_context(const SSL_METHOD* method, const char* create_failed) {
  SSL_CTX* ctx = SSL_CTX_new(method);
  if (ctx == nullptr) {
    diag("%s: %s", create_failed, tls_error_reason().c_str());
    return nullptr;
  }
  if (!apply_protocol_policy(ctx)) {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return nullptr;
  }
  return ctx;
}

// Drops a half-built context and what OpenSSL queued about it; the set-up's failure result.
int discard_context(SSL_CTX* ctx) {
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return -1;
}

// Takes the six paths the settings hold after a load that returned `loaded`. Without a settings
// file (1) they are the built-in ones, and nothing is wrong: a server started the plain way has
// no TLS to set up and must start without an error line.
int take_ssl_paths(int loaded) {
  if (loaded < 0) {
    diag("Load config has been failed!");
    return -1;
  }
  CSSLSocket::setServerCa(RTMPConfig::mSslServerCa);
  CSSLSocket::setServerKey(RTMPConfig::mSslServerKey);
  CSSLSocket::setServerCert(RTMPConfig::mSslServerCert);
  CSSLSocket::setClientCa(RTMPConfig::mSslClientCa);
  CSSLSocket::setClientKey(RTMPConfig::mSslClientKey);
  CSSLSocket::setClientCert(RTMPConfig::mSslClientCert);
  return 0;
}

}  // namespace

std::string tls_error_reason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  // A system call's failure carries its errno as the reason ("No such file or directory").
  if (ERR_SYSTEM_ERROR(code)) return std::strerror(static_cast<int>(ERR_GET_REASON(code)));
  if (const char* reason = ERR_reason_error_string(code)) return reason;
  char text[32];
  snprintf(text, sizeof text, "error %08lX", code);
  return text;
}

int verify_callback(int preverify_ok, X509_STORE_CTX*) { return preverify_ok; }

int CSSLSocket::inital() {
  if (s_nCount > 0) return ++s_nCount;
  s_nCount = 1;
  s_mutexClient.Init(false);
  s_mutexServer.Init(false);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  loadConfig();
  initalClient();
  // The server certificate and key are read only when a listener speaks TLS: with TLS off they
  // are never used, and a path that names nothing must not fill the start with OpenSSL lines.
  if (RTMPConfig::mRtmpSSL || RTMPConfig::mHttpSSL || RTMPConfig::mRtspSSL) initalServer();
  return 0;
}

int CSSLSocket::unInital() {
  if (s_nCount <= 0) return 0;
  if (--s_nCount >= 1) return 0;
  install_context(s_mutexClient, s_ctxClient, nullptr);
  install_context(s_mutexServer, s_ctxServer, nullptr);
  // No OPENSSL_cleanup here: after it OpenSSL cannot be started again in this process, so a later
  // inital would build no context at all. OpenSSL releases itself at exit.
  OPENSSL_thread_stop();
  return 0;
}

int CSSLSocket::loadConfig() { return take_ssl_paths(RTMPConfig::loadSslConfig()); }

int CSSLSocket::hasKeyCert(bool client) {
  const std::string& key = client ? s_sClientKey : s_sServerKey;
  const std::string& cert = client ? s_sClientCert : s_sServerCert;
  return (!key.empty() && !cert.empty()) ? 0 : -1;
}

std::string CSSLSocket::server_refusal(const char* listener) {
  if (hasKeyCert(false) != 0) {
    const char* missing = s_sServerKey.empty() && s_sServerCert.empty()
                              ? "<ssl><serverkey> and <ssl><servercert> are not set"
                          : s_sServerKey.empty() ? "<ssl><serverkey> is not set"
                                                 : "<ssl><servercert> is not set";
    return std::string("the ") + listener + " server must config key & cert. (" + missing + ")";
  }
  if (!s_server_problem.empty()) return s_server_problem;
  if (s_ctxServer == nullptr) return std::string("the ") + listener + " server has no TLS context";
  return std::string();
}

int CSSLSocket::initalServer() {
  install_context(s_mutexServer, s_ctxServer, nullptr);
  s_server_problem.clear();
  SSL_CTX* ctx = new_context(TLS_server_method(), "create server ctx is failed.");
  if (ctx == nullptr) return -1;
  // Clients are never asked for a certificate.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, verify_callback);
  // No session tickets: an RTMP client connects once and never resumes, and librtmp over GnuTLS
  // fails its first read when a TLS 1.3 ticket arrives ahead of the RTMP handshake reply.
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // Each failure is kept for the listeners, which say it as the reason the start ends: a TLS
  // listener does not start on a context that could not be built.
  if (!s_sServerCa.empty() &&
      SSL_CTX_load_verify_locations(ctx, s_sServerCa.c_str(), nullptr) != 1) {
    s_server_problem = file_failure("serverca", s_sServerCa);
    return discard_context(ctx);
  }
  if (!s_sServerCert.empty() && !s_sServerKey.empty()) {
    // The chain form also sends the intermediates that follow the certificate in the file;
    // without them most clients cannot build a path to their trust anchor.
    if (SSL_CTX_use_certificate_chain_file(ctx, s_sServerCert.c_str()) <= 0) {
      s_server_problem = file_failure("servercert", s_sServerCert);
      return discard_context(ctx);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, s_sServerKey.c_str(), SSL_FILETYPE_PEM) <= 0) {
      s_server_problem = file_failure("serverkey", s_sServerKey);
      return discard_context(ctx);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      s_server_problem = "<ssl><serverkey> " + s_sServerKey +
                        " is not the key of <ssl><servercert> " + s_sServerCert + ": " +
                        tls_error_reason();
      return discard_context(ctx);
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
  }
  install_context(s_mutexServer, s_ctxServer, ctx);
  return 0;
}

int CSSLSocket::initalClient() {
  install_context(s_mutexClient, s_ctxClient, nullptr);
  SSL_CTX* ctx = new_context(TLS_client_method(), "create client ctx is failed.");
  if (ctx == nullptr) return -1;
  // Every server we connect to is verified: against the configured CA file when there is one,
  // and always against the system's trust store. A relay that accepted any certificate would
  // hand the stream to whoever can intercept the connection.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  if (!s_sClientCa.empty() &&
      SSL_CTX_load_verify_locations(ctx, s_sClientCa.c_str(), nullptr) != 1) {
    diag("%s", file_failure("clientca", s_sClientCa).c_str());
    return discard_context(ctx);
  }
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    diag("the system's trust store cannot be used: %s", tls_error_reason().c_str());
    return discard_context(ctx);
  }
  if (!s_sClientCert.empty() && !s_sClientKey.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, s_sClientCert.c_str()) != 1) {
      diag("%s", file_failure("clientcert", s_sClientCert).c_str());
      return discard_context(ctx);
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, s_sClientKey.c_str(), SSL_FILETYPE_PEM) != 1) {
      diag("%s", file_failure("clientkey", s_sClientKey).c_str());
      return discard_context(ctx);
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      diag("<ssl><clientkey> %s is not the key of <ssl><clientcert> %s: %s", s_sClientKey.c_str(),
           s_sClientCert.c_str(), tls_error_reason().c_str());
      return discard_context(ctx);
    }
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY | SSL_MODE_NO_AUTO_CHAIN);
  }
  ERR_clear_error();
  install_context(s_mutexClient, s_ctxClient, ctx);
  return 0;
}

}  // namespace Brennavoltique
