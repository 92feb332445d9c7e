#pragma once
// The top object of the RTSP side, `rtspManager`: it owns the RTSP listener, joins publishers and
// players to their stream's RTSP attachment in the one stream registry (hub/rtmp_manager.h), runs
// the watchdog that applies the connection time-outs, and gives a statistics text.
//
// A stream is one entry of that registry whatever side publishes it; its RTSP attachment
// (RTSPApplication) is one of its outputs, made once per stream. Players join and leave it under
// the registry lock, so the stream cannot go meanwhile, and keep the stream while they are there.
#include <st.h>

#include <cstdint>
#include <memory>
#include <string>
#include <functional>

#include "hub/hub_outputs.h"
#include "rtsp/rtsp_application.h"
#include "net/st_tcp_server.h"
#include "rtsp/rtsp_server.h"
#include "rtsp/rtsp_session.h"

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

  // Attaches the publisher to the stream of the registry key `key` (made when needed) and to its
  // RTSP attachment. False when the stream already has a publisher, of either side (or no
  // attachment could be made).
  bool add_publish(const std::string& key, RTSPSession* session);
  // Attaches a player to the RTSP attachment of a published stream. False (nothing made) when
  // the stream has no publisher.
  bool add_player(const std::string& key, RTSPSession* session);
  // The publisher leaves its attachment `app` (what it sent last goes out), then the stream.
  bool del_publish(const std::string& key, RTSPSession* session, RTSPApplication* app);
  // False when the stream has no RTSP attachment.
  bool del_player(const std::string& key, RTSPSession* session);
  // The stream's RTSP attachments (the registry lock held).
  void each_attachment(const std::function<void(RTSPApplication&)>& use);

  std::string dump_info();
  StTcpServer& server() { return server_; }

 private:
  static void* watchdog_proc(void* self);
  void watchdog();

  RTSPSessionTable sessions_;  // outlives the listener that fills it
  StTcpServer server_{rtsp_listener_kind(sessions_)};
  st_thread_t watchdog_ = nullptr;
  bool watch_stop_ = false;
};

extern RTSPManager rtspManager;

// A stream's RTSP attachment, as the output kind's factory makes it. Null when none can be made.
std::unique_ptr<HubOutput> make_rtsp_attachment(const OutputJoin& join);
