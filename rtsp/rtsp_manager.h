#pragma once
// The top object of the RTSP side, `rtspManager`: it owns the RTSP listener, keeps the registry of
// stream hubs (RTSP stream URL -> RTSPApplication) and rules who may publish and who may play, runs
// the watchdog that applies the connection time-outs, and gives a statistics text.
//
// Lock order: the registry lock, then a hub's lock. Every registry operation holds the registry
// lock only while it changes the map and attaches or detaches the session; it never waits for
// anything under it. A hub left with neither publisher nor players is unlinked under the lock and
// stopped and deleted after it is released, and a departing publisher's RTMP side is unregistered
// from the RTMP registry then too: no RTSP lock is ever held while the RTMP registry is called.
// The RTMP side calls in here with its own locks held (making and ending the RTMP-fed output),
// which is safe because nothing here ever waits under the registry lock.
#include <st.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "rtsp/rtsp_application.h"
#include "rtsp/rtsp_server.h"

class RTSPSession;

class RTSPManager {
 public:
  // Watchdog period.
  static constexpr int kWatchdogMs = 1000;

  RTSPManager();
  virtual ~RTSPManager();

  // Sets the RTP packet limit, then starts the listener and the watchdog when RTSP is enabled.
  // Empty text (also when disabled: nothing starts), or the listener's reason.
  std::string start();
  std::string stop();
  // ---- the orderly stop of the server, before stop()
  // Closes the listener; open connections go on.
  void stop_accepting();
  // Ends every publishing connection as if its encoder had left (its hub's RTMP side with it),
  // and has every hub tell its players that the source leaves.
  void end_publishers();
  // Ends every connection still open (the players).
  void end_connections();
  // Publishing connections still open, and hubs that have not told their players yet.
  size_t source_count();
  size_t unsent_count() const { return server_.unsent_count(); }
  // Connections still open.
  size_t open_count() const { return server_.live_count(); }
  // "" when nothing is open, else how many connections and stream hubs are.
  std::string busy();

  // True when the URL's publisher is an RTSP push (not the output fed by an RTMP publisher).
  bool has_pushed(const std::string& url);
  // Makes the hub when needed and attaches the publisher. False when the URL already has one (or
  // no hub could be made).
  bool add_publish(const std::string& url, RTSPSession* session);
  // Attaches a player to the hub of a published URL. False (nothing made) when the URL has no
  // publisher.
  bool add_player(const std::string& url, RTSPSession* session);
  // False when there is no hub for the URL.
  bool del_publish(const std::string& url, RTSPSession* session);
  bool del_player(const std::string& url, RTSPSession* session);

  std::string dump_info();
  StTcpServer& server() { return server_; }
  size_t hub_count() const { return apps_.size(); }

 private:
  using app_map = std::unordered_map<std::string, std::unique_ptr<RTSPApplication>>;
  // Unlinks the hub when nothing is attached to it any more (lock held); the caller deletes
  // what comes back after releasing the lock.
  std::unique_ptr<RTSPApplication> unlink_if_unused(app_map::iterator it);
  static void end_hub(std::unique_ptr<RTSPApplication> app);
  static void* watchdog_proc(void* self);
  void watchdog();

  st_mutex_t mutex_ = nullptr;
  app_map apps_;
  RTSPSessionTable sessions_;  // outlives the listener that fills it
  StTcpServer server_{rtsp_listener_kind(sessions_)};
  st_thread_t watchdog_ = nullptr;
  bool watch_stop_ = false;
};

extern RTSPManager rtspManager;
