#pragma once
// Service control of the HTTP side: the plain and TLS listeners, the one packaging worker coroutine
// that runs every HLS and DASH packager of the server and answers the queued playlist requests, and
// the outbound clients of the authorisation service and the gateway. One instance, `httpManager`,
// built before main runs and living until the process ends.
//
// Locks. The packager registry and playlist-queue locks are made when the object is built and are
// never destroyed while the process runs: the authorisation client, the packagers and the sessions
// may reach them whether or not the HTTP side was started, and stop() must not pull them from
// under a coroutine that still waits on one. Order: the registry lock before a packager's queue
// lock; the playlist lock before a session's send lock. The worker holds a lock for its whole
// phase, so a packager (or session) that leaves waits until the phase is over and is never
// destroyed inside its own pass. Nothing here holds one of these locks across a network exchange.
#include <st.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

#include "http/http_server.h"
#include "http/packager_pass.h"
#include "net/st_thread.h"
#include "runtime/auto_lock.h"

class HTTPSession;
class CHttpPackage;

class HTTPManager {
 public:
  // A worker phase slower than this is reported ("... delay time %d ms").
  static constexpr int kSlowPhaseMs = 60;
  // The worker's rest after a pass that found nothing to do; a queued reply ends it early.
  static constexpr int kIdleSleepMs = 20;
  // Queued playlist answers a pass gives at most: the packagers' turn comes round again however
  // many requests clients keep queueing, and after a busy pass the worker lets every other
  // coroutine (publishers feeding the packagers among them) run before the next.
  static constexpr size_t kAnswersPerPass = 64;
  // The longest the worker mixes without letting the other coroutines run.
  static constexpr st_utime_t kSliceUs = 5000;
  // A pass that found work is followed by the next one this long after it began, not at once:
  // under load a pass back to back with the last found a frame or two per stream and paid each
  // packager's per-pass costs for them. The same bound as an idle worker's rest, so a segment is
  // listed no later than on a quiet server; a queued playlist answer ends the wait early.
  static constexpr st_utime_t kPassPeriodUs = st_utime_t(kIdleSleepMs) * 1000;

  HTTPManager();
  virtual ~HTTPManager();
  HTTPManager(const HTTPManager&) = delete;
  HTTPManager& operator=(const HTTPManager&) = delete;

  // Starts the worker, then the HTTPS listener (with `ssl`) and the HTTP listener. "" when up (or
  // disabled, when nothing starts); otherwise the reason, which stops the server's start.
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

  // ---- registries. A packager adds itself once when built and deletes itself once when
  // destroyed; the delete waits while the worker runs the packagers. `phase` names its kind
  // ("hls", "dash"): the packagers of one kind run one after the other, and a slow run of them is
  // reported by that name.
  void add_packager(PackagerPass* packager, const char* phase);
  void del_packager(PackagerPass* packager);
  // Queues a session whose playlist, manifest or listing reply the worker produces. A session that
  // is queued already is not queued twice. del_m3u8 removes every entry of the session and waits
  // while the worker answers queued sessions, so no session is destroyed inside its send_m3u8.
  void add_m3u8(HTTPSession* session);
  void del_m3u8(HTTPSession* session);

  // The worker loop: passes until stop() or until running() gives 0.
  int exec_cache(std::function<int()>& running);
  // One pass of the worker: the packagers, kind by kind, then the playlist phase. True when any
  // packager consumed frames or any reply was produced (the worker then does not rest).
  bool exec_pass();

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
  size_t packager_count() {
    CAutoLock lock(packagers_lock_);
    return packagers_.size();
  }
  size_t m3u8_count() {
    CAutoLock lock(m3u8_lock_);
    return m3u8_.size();
  }
  StTcpServer& http_server() { return http_; }
  StTcpServer& https_server() { return https_; }

 private:
  StTcpServer http_{http_listener_kind(false)};
  StTcpServer https_{http_listener_kind(true)};
  StThread worker_;
  bool stop_ = false;
  bool worker_started_ = false;
  struct Registered {
    PackagerPass* packager;
    const char* phase;
  };
  st_mutex_t packagers_lock_;
  std::deque<Registered> packagers_;  // the packagers of one phase next to each other
  st_mutex_t m3u8_lock_;
  std::deque<HTTPSession*> m3u8_;
  // Signalled when a reply is queued: a client waits for no more than the worker's pass.
  st_cond_t wake_;
};

extern HTTPManager httpManager;

// The worker's task procedure: runs exec_cache on httpManager. Returns 0.
int hlsWriteThread(long id, void* context, std::function<int()>& running);
