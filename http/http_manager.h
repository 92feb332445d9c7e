#pragma once
// Service control of the HTTP side: the plain and TLS listeners, the queued playlist requests the
// packaging worker answers after its packagers (packaging/packaging_worker.h), and the outbound
// clients of the authorisation service and the gateway. One instance, `httpManager`, built before
// main runs and living until the process ends.
//
// Locks. The playlist-queue lock is made when the object is built and is never destroyed while
// the process runs: the sessions may reach it whether or not the HTTP side was started, and
// stop() must not pull it from under a coroutine that still waits on it. Order: the playlist lock
// before a session's send lock. The worker holds it for its whole answering phase, so a session
// that leaves waits until the phase is over and is never destroyed inside its own send_m3u8.
// Nothing here holds one of these locks across a network exchange.
#include <st.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "http/http_server.h"
#include "runtime/auto_lock.h"

class HTTPSession;
class CHttpPackage;

class HTTPManager {
 public:
  // Queued playlist answers a pass gives at most: the packagers' turn comes round again however
  // many requests clients keep queueing, and after a busy pass the worker lets every other
  // coroutine (publishers feeding the packagers among them) run before the next.
  static constexpr size_t kAnswersPerPass = 64;

  HTTPManager();
  virtual ~HTTPManager();
  HTTPManager(const HTTPManager&) = delete;
  HTTPManager& operator=(const HTTPManager&) = delete;

  // Starts the packaging worker, then the HTTPS listener (with `ssl`) and the HTTP listener. ""
  // when up (or disabled, when nothing starts); otherwise the reason, which stops the server's
  // start.
  std::string start();
  // Stops the listeners and joins the worker. "" or "the http server disable\r\n".
  std::string stop();
  // ---- the orderly stop of the server, before stop()
  // Closes the listeners; open connections and the worker go on.
  void stop_accepting();
  // Live players get the end of their answer behind what they were sent (the last chunk of an
  // HTTP-FLV body, a WebSocket closing frame); unsent_count counts them until it is out.
  void end_answers();
  // Ends every open connection as if its client had left.
  void end_connections();
  // Connections with output still on its way, and connections still open.
  size_t unsent_count() const;
  size_t open_count() const;
  // "" when no connection is open, else how many are.
  std::string busy();

  // ---- the playlist queue. Queues a session whose playlist, manifest or listing reply the
  // packaging worker produces after its packagers. A session that is queued already is not queued
  // twice. del_m3u8 removes every entry of the session and waits while the worker answers queued
  // sessions, so no session is destroyed inside its send_m3u8.
  void add_m3u8(HTTPSession* session);
  void del_m3u8(HTTPSession* session);
  // The worker's answering phase: up to kAnswersPerPass queued replies. True when it gave any.
  bool answer_queued();

  // The HTTP block of the statistics page.
  std::string dump_info();

  // Asks the authorisation service (RTMPConfig::mAuthUrl) whether a client may proceed: kind
  // "rtmp", "rtsp" or "http", role "publisher" or "player", url the path and query the client
  // asked for (percent-encoded). True admits; with no service configured everyone is admitted.
  // Suspends the calling coroutine for the exchange (connect 5000 ms, reply 1000 ms).
  bool auth_url(const std::string& kind, const std::string& role, const std::string& url);
  // Relays a signalling request to a gateway's HTTP side (host[:port]): url is the client's path
  // and query, body holds the stream's RTMP URL on the way in and the gateway's reply body on the
  // way out. True when the gateway answered 200. Suspends the calling coroutine (reply 3000 ms).
  bool get_webrtc(const std::string& host, const std::string& url, std::string& body);

  // ---- for tests
  size_t m3u8_count() {
    CAutoLock lock(m3u8_lock_);
    return m3u8_.size();
  }
  StTcpServer& http_server() { return http_; }
  StTcpServer& https_server() { return https_; }

 private:
  StTcpServer http_{http_listener_kind(false)};
  StTcpServer https_{http_listener_kind(true)};
  st_mutex_t m3u8_lock_;
  std::deque<HTTPSession*> m3u8_;
};

extern HTTPManager httpManager;
