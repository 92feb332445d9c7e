#pragma once
// Server control and the process-wide tables every protocol side shares: the registry of live
// streams (stream URL -> hub), the RTP port pool and the gateway-link table. One instance,
// `rtmpManager`, built before main runs.
//
// Lock order, the one rule for the whole server:
//   registry lock -> a hub's hub_lock -> a connection's send-queue or pool mutex, or the
//   gateway-link lock; the port lock is always taken alone.
// An output with a lock of its own (the RTSP attachment) takes it below the hub's lock, and calls
// into the hub only after releasing it.
// Nothing suspends while the registry lock is held except to wait for a lock further down this
// order: registry operations unlink a hub (or take its leaving publisher's relays and gateway
// link out of it) under the lock, and end and destroy them, which joins coroutines, after the
// lock is released. No operation here may be called with the registry lock already held by the
// calling coroutine (CAutoLock stops the process if one is).
#include <st.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "hub/rtmp_application.h"
#include "hub/rtp_port_pool.h"
#include "hub_ports/hub_ports.h"
#include "config/rtmp_config.h"

class StTcpServer;

// A side of the server that starts and stops with it (the HTTP side, the RTSP side). `start`
// gives "" when the side is up (or disabled in the settings, and so not started at all), else the
// reason it could not start, which stops the whole server before it serves anything. The other
// hooks serve the orderly stop, in this order, each optional: stop_accepting closes the side's
// listeners; end_publishers ends the side's own stream sources (an RTSP push) as if they had
// left, and `sources` counts those still ending; end_answers asks the side's viewers to send the
// end of their answers behind what they were sent; `unsent` counts the side's connections with
// output still on its way; end_connections ends every connection still open, and `open` counts
// what is left of them; busy names what the side still has open ("" once it has nothing).
// `stop` runs last, after every stream has ended.
struct ServerSide {
  std::function<std::string()> start;
  std::function<std::string()> stop;
  std::string name;
  std::function<void()> stop_accepting;
  std::function<void()> end_publishers;
  std::function<size_t()> sources;
  std::function<void()> end_answers;
  std::function<size_t()> unsent;
  std::function<void()> end_connections;
  std::function<size_t()> open;
  std::function<std::string()> busy;
};

class RTMPManager : public RTMPRegistryLink {
 public:
  RTMPManager();
  virtual ~RTMPManager();

  // ---- server control
  // The sides that start after the settings are loaded and stop before the RTMP listener, in the
  // order given (the program entry adds the HTTP side, then the RTSP side).
  void add_side(const ServerSide& side) { sides_.push_back(side); }
  // Brings the server up: event system, local addresses, settings, coroutine library, TLS
  // contexts, the sides, RTMP listener. 1 when everything is up; 0 when the coroutine library
  // cannot be set up, the settings are not usable, or a listener cannot start (what had started is
  // stopped again, and the reason printed).
  int begin();
  // The descriptor limit in force after begin (what bounds the number of connections).
  uint64_t fd_limit() const { return fd_limit_; }
  // Starts the 15-second timer coroutine, then waits for a stop request (SIGTERM, SIGINT) and
  // carries out the orderly stop up to the point where only the sides remain: listeners closed,
  // every publisher ended as if it had left, viewers given what was queued for them and ended,
  // every hub and its outputs finished. Returns 0.
  int run();
  // Stops the sides and the RTMP listener, then releases TLS. After an orderly stop it prints the
  // closing line and ends the stop's time bound. Returns 1.
  int end();
  // The part of the orderly stop still running, for the line printed when the bound is passed.
  std::string stop_busy();
  // Loads "config.xml" and drops relay targets that point back at this server. False when the
  // settings are not usable (no readable working directory, a malformed file, an invalid value).
  bool loadConfig();
  void heartbeat();
  // Lets go of the streams whose hold (RTMPApplication::held_until) is over and that nothing else
  // keeps: their lists end. Suspends.
  void end_due_holds();
  // Every stream's logs whose batch came due with no frame (RTMPApplication::flush_quiet_logs).
  void flush_quiet_logs();
  void monitor() {}

  // ---- stream registry: one entry per stream, whatever side publishes it and whatever its
  // viewers play it over
  bool has_publisher(const std::string& url) override;
  // Finds or creates the hub and attaches the publisher, of any side. The check for an existing
  // publisher and the attachment happen under one hold of the registry lock, so two connections
  // that both saw "no publisher" before their authorisation wait cannot both get in, whatever
  // they push over: the second one gets 0 and must be refused. 1 when attached.
  int add_publisher(const std::string& url, HubPublisher* session) override;
  bool delete_publisher(const std::string& url, HubPublisher* session) override;
  int add_player(const std::string& url, RTMPSession* session) override;
  bool delete_player(const std::string& url, RTMPSession* session) override;
  // An HTTP-FLV or WebSocket-FLV viewer: it joins only a stream that has a hub (1), and never
  // makes one (0).
  int add_flv(const std::string& url, HubViewer* session);
  bool delete_flv(const std::string& url, HubViewer* session);
  // Runs `use` on the stream's output of the statistics kind `stats_kind` (RTMPApplication::
  // output_of) under the registry lock (its viewers join and leave so: the stream cannot go
  // meanwhile), then drops the stream when nothing uses it any more. False, without `use`, when
  // the stream has no such output; else what `use` returned.
  bool with_output(const std::string& url, int stats_kind,
                   const std::function<bool(HubOutput&)>& use);
  // Runs `use` on every stream's output of that kind, under the registry lock.
  void each_output(int stats_kind, const std::function<void(HubOutput&)>& use);
  bool has_application(const std::string& url);
  std::deque<std::string> get_all_application();
  std::deque<rtmp_node> get_all_session(const std::string& url);
  std::deque<std::string> get_player_count(const std::string& url);

  // Registry summary for the statistics page; lines end with CR LF. Takes no lock.
  std::string dump_info();

  // ---- RTP port pool: 0 means no port left (or none left for this client address, IPv4 in
  // network order, under <rtsp maxclientports>)
  uint16_t get_port(uint32_t client = 0);
  void put_port(uint16_t port);
  // Whether `port` belongs to an RTP/RTCP pair handed out.
  bool port_handed_out(uint16_t port);

  // ---- gateway-link table
  int add_webrtc(const std::string& url, const RTMP_webrtc& host);
  bool get_webrtc(const std::string& url, RTMP_webrtc& host);
  int del_webrtc(const std::string& url);

  StTcpServer* rtmp_server() { return server_.get(); }

 private:
  // ---- orderly stop (server_stop.cpp)
  void orderly_stop(int sig);
  // The sum of one of the sides' counters (a side without it counts 0).
  size_t count_on_sides(std::function<size_t()> ServerSide::*count) const;
  // Records (and prints) something the stop could not finish as it should.
  void note_loss(const std::string& what);
  // Ends, as if it had left, every publisher still attached to a hub (a socketless one whose side
  // did not end it). Suspends.
  void end_remaining_publishers();
  // Unlinks and destroys every hub nothing is attached to any more, holds or not (its outputs
  // finish). Suspends.
  void drop_unused_hubs();
  // Waits (20 ms steps) until `done` holds; false when `limit_ms` (0: none) passed first.
  bool wait_for(const std::function<bool()>& done, int limit_ms);
  void start_stop_watch();
  void end_stop_watch();
  static void* stop_watch_proc(void* self);
  st_thread_t timer_ = nullptr;
  bool timer_running_ = false;
  st_thread_t stop_watch_ = nullptr;
  std::string stop_phase_;
  // What the orderly stop had to cut ("" when nothing): the closing line says it.
  std::string stop_losses_;
  uint64_t fd_limit_ = 0;
  st_utime_t stop_began_ = 0;
  friend void* rtmp_timer_proc(void*);

  std::unique_ptr<StTcpServer> server_;
  st_mutex_t registry_lock_ = nullptr;
  using hub_map = std::unordered_map<std::string, std::unique_ptr<RTMPApplication>>;
  hub_map registry_;
  // The holds running, by their end, in the order they began (one length for all): the stream's
  // key. A stream held again since keeps its later entry; the earlier one finds it still held.
  std::deque<std::pair<int64_t, std::string>> holds_;
  // Unlinks the hub `it` points at once nothing is attached to it any more (registry lock held);
  // the caller destroys it after releasing the lock. Null when the hub stays.
  std::unique_ptr<RTMPApplication> drop_if_unused(hub_map::iterator it);
  // Under the registry lock again: unlinks the hub of `url` when it is still `app` and unused.
  std::unique_ptr<RTMPApplication> drop_if_unused(const std::string& url, RTMPApplication* app);
  // The hub of `url`, made and registered when there is none yet (registry lock held).
  RTMPApplication* hub_for(const std::string& url);
  // The hub of `url`, or end() after printing `missing`, a line that takes the caller's address
  // and the URL (registry lock held).
  hub_map::iterator find_hub(const std::string& url, const char* missing, const void* who);
  // Detaches a viewer of any kind and drops its hub when nothing uses it any more; the lines
  // name it as `shown_as`.
  bool delete_viewer(const std::string& url, HubViewer* viewer, const void* shown_as,
                     const char* missing, const char* done);
  std::deque<ServerSide> sides_;
  st_mutex_t webrtc_lock_ = nullptr;
  std::unordered_map<std::string, RTMP_webrtc> webrtc_;
  st_mutex_t port_lock_ = nullptr;
  RtpPortPool ports_;
};

extern RTMPManager rtmpManager;

// The command line: reads the word at `index` and never moves it, so the value word after an
// option is read (and ignored) in turn. "-p N" RTMP port, "-r N" send-queue shrink size, "-s N"
// outgoing chunk size; letters combine ("-ps 4096" sets both from the same word). Returns 0.
int parse_argv(int argc, int& index, char** argv);

// Relay targets in `vhosts` equal to "<address>:<rtmp port>" for one of `local_addresses` point
// back at this server; they are printed and removed.
void filter_loopback_forwards(std::unordered_map<std::string, RTMP_vhost>& vhosts,
                              const std::deque<std::string>& local_addresses, uint16_t rtmp_port);

void* rtmp_timer_proc(void*);
