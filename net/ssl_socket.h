#pragma once
// TLS for the coroutine sockets. OpenSSL works only on two memory buffers (ciphertext in,
// ciphertext out); this class moves the ciphertext between them and the State Threads socket, so
// every socket wait suspends only the calling coroutine.
//
// The static half holds the process-wide client and server contexts, built once at start-up from
// the <ssl> paths of "config.xml".
#include <openssl/ssl.h>
#include <st.h>

#include <functional>
#include <memory>
#include <string>

#include "runtime/jmutex.h"

namespace Brennavoltique {

// Size of one ciphertext read from the socket, and of one decrypted piece handed on to the
// connection.
constexpr int kTlsChunk = 2014;
// Size of one ciphertext write: a whole maximum-size record, so a large message costs few writes.
constexpr int kTlsSendChunk = 16384 + 512;

// The reason of the oldest entry in OpenSSL's error queue, the root cause (the entries above it
// only say which call passed it on; a system call's carries its errno's text); leaves the queue
// empty. "no reason given" when the queue is.
std::string tls_error_reason();

class CSSLSocket {
 public:
  using Deliver = std::function<int(int length, const char* bytes)>;

  CSSLSocket() = default;
  virtual ~CSSLSocket();
  CSSLSocket(const CSSLSocket&) = delete;
  CSSLSocket& operator=(const CSSLSocket&) = delete;

  // ---- process-wide half
  // Reference-counted start: the first call loads the paths and builds both contexts and returns
  // 0; later calls return the new count.
  static int inital();
  static int unInital();
  // Copies the six paths of the <ssl> section of "config.xml". 0, or -1 when the file cannot be
  // loaded or has no <config> root.
  static int loadConfig();
  static void setServerCa(const std::string& path) { s_sServerCa = path; }
  static void setServerKey(const std::string& path) { s_sServerKey = path; }
  static void setServerCert(const std::string& path) { s_sServerCert = path; }
  static void setClientCa(const std::string& path) { s_sClientCa = path; }
  static void setClientKey(const std::string& path) { s_sClientKey = path; }
  static void setClientCert(const std::string& path) { s_sClientCert = path; }
  // 0 when both the key and the certificate path of that side are set, else -1.
  static int hasKeyCert(bool client);
  // Why a TLS listener (`listener`: "rtmps", "https", "rtsps") cannot serve, empty when it can:
  // no key or certificate set (naming which), or the server context not built (the element, its
  // path and OpenSSL's reason). A listener that would fail every handshake does not start.
  static std::string server_refusal(const char* listener);
  // (Re)build one context; 0, or -1 (printed) with that context left null.
  static int initalClient();
  static int initalServer();

  static std::string s_sServerCa;
  static std::string s_sServerKey;
  static std::string s_sServerCert;
  static std::string s_sClientCa;
  static std::string s_sClientKey;
  static std::string s_sClientCert;
  // Why the server context could not be built (initalServer), empty when it was.
  static std::string s_server_problem;
  // Guard the shared contexts only: never held across a socket wait, since one coroutine waiting
  // while holding an OS mutex would freeze the whole thread at the next coroutine that locks it.
  static JMutex s_mutexClient;
  static JMutex s_mutexServer;
  static int s_nCount;
  static SSL_CTX* s_ctxClient;
  static SSL_CTX* s_ctxServer;

  // ---- per connection
  // Server session on memory buffers: 0, or -1 (no session), -2, -3 (no read/write buffer).
  int bindServer(bool useBio, st_netfd_t sock);
  // Client session on memory buffers: 0 or 1005. With a host name the server's certificate is
  // checked against it and the name is sent as SNI (not for an IP literal).
  int bindClient(bool useBio, st_netfd_t sock, const std::string& host = std::string());
  // Runs the whole client handshake within `timeout` (the whole exchange, not each read):
  // 0, 2018 (handshake failed), 105, 106, 112 (timed out) or 118.
  int bindConnect(bool useBio, st_netfd_t sock, st_utime_t timeout = ST_UTIME_NO_TIMEOUT);

  // Feeds received ciphertext, advances the handshake, and hands every decrypted piece to
  // deliver (also the data that came with the peer's last handshake message). 0, 117 (a step
  // wants to write), a non-zero result of deliver, 105 or 118.
  int bioHandleData(st_netfd_t sock, int length, const char* bytes, const Deliver& deliver);
  // Encrypts all bytes and sends them: 0, 2020 (handshake unfinished or refused), 105 or 118.
  int bioWriteData(st_netfd_t sock, int length, const char* bytes, bool flush = true,
                   int unused = 0);
  // Reads what is available, at least one byte and at most `length`, waiting at most `timeout`
  // for the socket: 0 with `length` set, 112 on time-out, 106, 118 or 2020.
  int bioReadSome(st_netfd_t sock, int& length, char* out, st_utime_t timeout);

  // One server handshake step on what is buffered; its output is sent at once.
  int bioHandshake(st_netfd_t sock);
  // Empties the write buffer onto the socket: 0, 105 or 118.
  int bioSockSend(st_netfd_t sock);
  // Moves socket bytes into the read buffer: one read, plus up to `further` more while reads
  // come back full (-1: no limit). 0, 106 or 118.
  int bioSockRecv(st_netfd_t sock, int further, st_utime_t timeout = ST_UTIME_NO_TIMEOUT);

  // Frees the session and both buffers; unsent and unread ciphertext is dropped. Repeatable.
  int close();
  // Logs one line: the peer, the given code and OpenSSL's reason; empties the error queue.
  // Returns the number of lines logged.
  int outputError(const std::string& context, int code);
  // The peer's address ("ip:port", or the host:port connected to) that failure lines name.
  void setPeer(const std::string& peer) { peer_ = peer; }

  // Encrypted records waiting for the socket: what a reader that does not read makes us hold on
  // top of the plaintext. `held` is told the count whenever it changes during a drain (0 once
  // the buffer is empty), so the connection's output account sees it.
  size_t recordsHeld() const;
  void onRecordsHeld(std::function<void(size_t)> held) { records_held_ = std::move(held); }

  bool hasSession() const { return ssl_ != nullptr; }
  bool isServer() const { return server_; }
  bool handshakeDone() const;

 private:
  std::string peer_;
  // One SSL_do_handshake under the side's lock (no socket wait inside); returns its result and
  // stores the error kind.
  int handshakeStep(int& kind);
  // Takes a fresh session (with its memory buffers) for this channel's socket and side.
  void adopt(SSL* ssl, st_netfd_t sock, bool server);

  st_netfd_t sock_ = nullptr;
  bool server_ = false;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  // Set while one coroutine drains the write buffer. Another coroutine that encrypts meanwhile
  // leaves its records to that drain, so ciphertext never interleaves on the socket.
  bool sending_ = false;
  // Staging area of the drain, made once per channel: a write can suspend us, and another
  // coroutine may grow the write buffer meanwhile, so we never write from inside it.
  std::unique_ptr<char[]> send_buf_;
  std::function<void(size_t)> records_held_;
};

int verify_callback(int preverify_ok, X509_STORE_CTX* ctx);

}  // namespace Brennavoltique
