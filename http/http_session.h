#pragma once
// One accepted HTTP or HTTPS connection: the routing of each request and the answers. The stream
// hub sees it as an HTTP-FLV or WebSocket-FLV viewer (HubViewer); the packaging worker answers
// its queued playlist requests through send_m3u8.
//
// The session's work is split by concern:
//   http_session.cpp   routing, the small answers (send_ok, send_failed), the signalling relay
//   http_media.cpp     HLS/DASH files: live and recorded segments, queued playlists and manifests
//   http_flv_play.cpp  live play over HTTP-FLV and WebSocket-FLV
//   http_web_api.cpp   the recordings listing, the statistics API and the web files
#include <st.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "http/http_flv.h"
#include "http/http_handler.h"
#include "http/http_path.h"
#include "hub_ports/hub_ports.h"
#include "runtime/auto_lock.h"

class CHttpPackage;
class RTMPHubLink;
class SharedBuffer;

// What an HTTP connection is doing.
enum HttpType : int32_t {
  HTTP_UNDECIDED = 0,
  HTTP_FLV_PLAYER = 1,
  HTTP_FILE = 2,
  HTTP_WEBSOCKET_PLAYER = 3,
};

class HTTPSession : public HTTPHandler, public HubViewer, public LogViewer {
 public:
  HTTPSession(st_netfd_t sock, void* server, bool ssl);
  ~HTTPSession() override;

  // ---- HTTPHandler
  void close() override;
  std::string get_info() override;
  // The description a session of that kind has.
  std::string info_as(HttpType type) const;
  int handle_message() override;
  void refuse_request(int status) override;
  int handle_hls(std::string& out) override;
  int send_file_piece(int sock_fd, size_t max) override;
  bool is_player() const override {
    return type_ == HTTP_FLV_PLAYER || type_ == HTTP_WEBSOCKET_PLAYER;
  }

  // ---- HubViewer (live play)
  // Attaching to a stream also settles the FLV header's audio and video flags, which wait in the
  // pending output until then.
  void set_application(RTMPHubLink* app) override;
  int put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) override;
  // The frame is in the stream's log already: the viewer starts there at it (1), or not at all
  // (-1: no log, or it plays no more).
  int put_data(SharedBuffer* buffer, bool flush) override;
  // A late joiner's message of the GOP cache: one tag of its own, stamped as the hub says.
  int put_cached(SharedBuffer* buffer, uint64_t timestamp, int32_t composition) override;
  std::string get_info(bool) override { return get_info(); }
  // Whatever is queued goes out: no later frame will wake the sender.
  void stream_ended() override;
  const LogFraming* log_framing() override;
  LogViewer* log_viewer() override { return this; }
  void set_log(LogReader* log) override { log_ = static_cast<ViewerLog*>(log); }
  // ---- LogViewer: its place in the stream's shared log
  int direct_fd() override;
  void wake() override { flush_send(); }
  void wrote(size_t bytes) override;
  void failed(int err) override;
  void dropped() override;
  int write_log() override;
  // ---- the orderly stop
  void end_answer() override;
  bool queued_output() const override;
  bool log_mid_unit() const override { return log_ != nullptr && inside_entry(); }

  // ---- routes
  // The file of a key below the HLS/DASH root: served, queued for the worker, or refused.
  int income_hls(std::string& key, CHttpPackage& request);
  // Looks the segment `name` up in the index <base>.info; 0 with offset and remaining set, 1006
  // when the index cannot be read, 2017 when the segment is not listed (or its line is malformed).
  int handle_meta(const std::string& base, const std::string& name);
  int income_flv(std::string& key, CHttpPackage& request);
  int income_websocket(std::string& key, CHttpPackage& request);
  int income_wms(std::string& key, CHttpPackage& request);
  // Asks the authorisation service whether the client may play the stream of RTMP registry key
  // `key`, with the client's query; false without asking when `key` names no stream.
  bool admit_player(const std::string& key, CHttpPackage& request);
  // Where a recording asked for at `path` (below the virtual host's directory) lies when it is
  // not there but in the directory named after the Host header and RTMP port (legacy_key_); empty
  // when `path` is to be used. Consumes legacy_key_.
  std::string legacy_recording_path(const std::string& path, MediaKind kind, const std::string& day,
                                    const std::string& time);
  int handle_vod(std::string& path, std::string& host, CHttpPackage& request);
  int handle_api(std::string& path, std::string& host, CHttpPackage& request);
  int handle_web(std::string& path, std::string& host, CHttpPackage& request);
  // The statistics page and the stream queries of the API (after its access check).
  void send_statistics(CHttpPackage& request);
  void send_application(CHttpPackage& request);
  // An API answer to `request`, with every object address hidden and its play URLs naming the
  // host the client asked by.
  void send_api(const std::string& text, CHttpPackage& request);

  // The packaging worker's answer to the queued request: the playlist or manifest, or a listing.
  void send_m3u8();

  // 200 "text/plain" with body.
  void send_ok(const std::string& body);
  // An empty failure answer ("Connection: close", "Content-Length: 0"); the connection ends after
  // it has gone out.
  void send_failed(const std::string& status, const std::string& reason);

  // ---- for tests
  HttpType get_type() const { return type_; }
  const std::string& get_file_path() const { return file_path_; }
  uint64_t get_offset() const { return offset_; }
  uint64_t get_remaining() const { return remaining_; }
  // The bytes queued for sending and not taken by the send coroutine yet (tests).
  std::string take_pending() {
    CAutoLock lock(send_lock_);
    std::string out;
    out.swap(pending_);
    return out;
  }

 private:
  // Queues a built answer (its head, and the body unless the request was a HEAD) and wakes the
  // sender. An answer that cannot be built (a text that would break its head) ends the connection.
  void queue_answer(CHttpPackage& response, int built, const std::string& body);
  // The recordings listing (the worker's answer to a queued /vod request).
  void send_listing();
  // The API's access check; a refused request has been answered "Not Found".
  bool api_allowed(CHttpPackage& request);
  // The host[:port] the client asked by, or our own address when its Host names none.
  std::string asker_authority(CHttpPackage& request);
  // Leaves the stream a live player watched (on close, at the latest on destruction).
  void leave_stream();
  // Refuses a play of that kind with an empty failure answer; the close line names the refusal.
  void refuse_play(HttpType type, const char* status, const char* reason);
  // Live play: queues the answer's head and the FLV file header, then joins the stream's hub as an
  // HTTP-FLV or WebSocket-FLV player. 0 when joined; otherwise the client got a 404 (or the
  // connection ends) and the session is no player.
  int join_stream(const std::string& key, HttpType type, const std::string& head);
  // How this player's FLV units are framed.
  FlvFraming framing() const;
  // The WebSocket handler's send hook: a pong, or the answer to a close.
  void send_ws_control(const std::string& frame);
  // Opens `path` for reading when it is a regular file; null otherwise.
  static FILE* open_regular(const std::string& path, uint64_t* size);
  // Serves remaining_ bytes of file_ from offset_ (GET) or only the head (HEAD).
  int serve_file(const std::string& content_type);
  void close_file();
  // Starts a file answer: a plain file, nothing pending, nothing open, no range.
  void begin_file_reply();
  // open_regular, or a 404 to the client and a log line "<path> <failure>!" when it fails.
  FILE* open_or_404(const std::string& path, uint64_t* size, const char* failure);

  bool drop_logged_ = false;
  bool joined_ = false;      // listed by a hub as an FLV player
  std::string refused_info_;  // a refused player's description, for its close line
  bool flv_chunked_ = true;  // HTTP-FLV body in chunks (else raw, for an HTTP/1.0 client)
  // The end of the answer is queued (the last chunk, a closing frame): nothing may follow it.
  bool closing_ = false;
  bool end_asked_ = false;  // the server ends the answer once the player has the whole log
  bool mpd_pending_ = false;
  bool m3u8_pending_ = false;
  bool queued_ = false;
  bool head_only_ = false;   // the request being answered is a HEAD
  bool persistent_ = false;  // the client keeps the connection after this answer
  int answer_error_ = 0;     // an answer could not be built: the connection ends
  HttpType type_ = HTTP_UNDECIDED;
  CHttpFlv flv_;
  std::string listing_day_;
  std::string file_path_;
  std::string legacy_key_;  // the media request's key as recordings were once stored, or empty
  std::string origin_;
  std::string version_;
  std::string stream_key_;
  RTMPHubLink* app_ = nullptr;
  ViewerLog* log_ = nullptr;  // the stream's shared log for its framing, set by the hub
  size_t flv_flags_at_ = std::string::npos;  // the FLV header's flags byte in `pending`
  FILE* file_ = nullptr;
  uint64_t offset_ = 0;
  uint64_t remaining_ = 0;
};
