#pragma once
// What an RTSP connection is to the stream it joined (rtsp/rtsp_member.h): its output, the frames
// a TCP publisher hands over, and the clocks the hub keeps for it. Owned by the connection
// (RTSPSession), which answers the requests; this part answers none and never calls the
// attachment, so the attachment and the request side each call it and not each other.
//
// Output: a TCP player's output is its own text (replies, sender reports) and the stream's media
// from the shared log of its interleaved channels (rtsp/interleave_log.h), which the log's flush
// writes to it directly while it has nothing of its own waiting, and its send coroutine otherwise:
// the log's cap, resume-at-key-frame and stall rules are every viewer's. Its own text waits in
// pending_ (under the send lock) until the send coroutine swaps it into writing_.
#include <st.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>

#include "hub_ports/log_viewer.h"
#include "rtsp/rtsp_member.h"
#include "rtsp/udp_player_liveness.h"
#include "pacing/output_budget.h"

class CTcpHandler;
class RTSPParse;

// Milliseconds of a monotonic clock, for the session clocks.
uint64_t rtsp_now_ms();

class RTSPSessionMember : public RTSPMember {
 public:
  // Output text (replies, per-packet prefixes) a connection may have waiting; past this its peer
  // is taken to be stuck and the connection is shut down.
  static constexpr size_t kMaxPendingBytes = 4u << 20;
  // Output buffer capacity kept between writes; larger buffers are freed once written.
  static constexpr size_t kKeepWriteBuffer = 16 * 1024;
  // A write that cannot go on for this long ends the connection.
  static constexpr st_utime_t kSendTimeoutUs = static_cast<st_utime_t>(kLogStallMs) * 1000;
  // Media bytes one write of the send coroutine takes from the log (TLS: flattened once per
  // write, so less).
  static constexpr size_t kLogWriteBatch = 256 * 1024;
  static constexpr size_t kTlsLogWriteBatch = 32 * 1024;
  // The "Server" value of every reply.
  static constexpr const char* kServer = "morvalentix";

  // The output of `conn`, whose TCP publisher's frames wait in `parse`.
  RTSPSessionMember(CTcpHandler& conn, RTSPParse& parse);
  ~RTSPSessionMember() override;
  RTSPSessionMember(const RTSPSessionMember&) = delete;
  RTSPSessionMember& operator=(const RTSPSessionMember&) = delete;

  // "rtsp-live(obj: <connection>, ip: <peer>)", for the connection's diagnostics.
  std::string session_info() const;

  // ---- the connection's output
  // Queues one reply: status, reason, the "Server" value, the CSeq, then the further headers and
  // a body. A status of 4xx is remembered (last_refusal()) until a 2xx one goes out.
  void reply(const std::string& cseq, const char* code, const char* reason, const char* server,
             const std::deque<std::pair<std::string, std::string>>& headers = {},
             const std::string& body = std::string());
  // The last refusal sent ("403 Forbidden"), until a request passes.
  const std::string& last_refusal() const { return refused_; }
  // The send coroutine's work: its own text and what it is behind on in its log, until neither
  // is left. 0, or the error that ended the connection.
  int write_queued();
  // Replies or media still waiting for the send coroutine.
  bool has_output() const;
  // Its own output bytes held: text queued or being written.
  size_t held_bytes() const { return pending_.size() + writing_.size(); }
  // Makes the signal the receive side waits on for the send coroutine's writes (wait_drain):
  // false when none could be made.
  bool drain_signal();
  // Waits at most `us` for the send coroutine's next write, or a shutdown.
  void wait_drain(st_utime_t us);
  // Shuts the socket down: the receive coroutine then ends and closes the session on its own
  // stack (usable from any coroutine, under any lock). Wakes whatever the receive side waits on.
  void shut_down();
  bool is_shut_down() const { return shutdown_; }

  // ---- a PLAY held back for the stream's next key frame
  // The PLAY numbered `cseq` waits for the hub's answer (set before the hub can see its
  // subscribers waiting, so the answer finds it), or no longer (cancel_play).
  void hold_play(const std::string& cseq);
  void cancel_play() { play_waiting_ = false; }
  const std::string& play_cseq() const { return play_cseq_; }
  // Waits at most `us` for the hub's answer, as long as the connection neither ends nor is asked
  // to. The PLAY still waits (play_waiting) when none came.
  void wait_play(st_utime_t us);
  // Wakes that wait (an orderly stop does not wait for the key frame).
  void wake_play();

  // ---- clocks
  // When the hub last saw its media (media_seen).
  uint64_t media_ms() const { return media_ms_; }
  // Its requests and receiver reports, which keep a UDP player's session alive.
  UdpPlayerLiveness& liveness() { return liveness_; }
  // The attachment it joined (null once it left).
  RTSPApplication* joined_app() const { return app_; }

  // ---- RTSPMember
  void set_application(RTSPApplication* app) override { app_ = app; }
  void set_log(ViewerLog* log) override { log_ = log; }
  ViewerLog* log() const override { return log_; }
  int push_data(const char* bytes, size_t len) override;
  bool play_waiting() const override { return play_waiting_; }
  void answer_play(const std::string& rtp_info) override;
  void report_seen() override { liveness_.report(rtsp_now_ms()); }
  RTMPHubLink* hub_link() const override { return hub_; }
  void media_seen() override { media_ms_ = rtsp_now_ms(); }
  RTSPTcpData* get_data() override;
  void put_frame(RTSPTcpData* frame) override;

  // The connection published and the registry gave it its stream's hub (null: it left).
  void set_hub_link(RTMPHubLink* hub) { hub_ = hub; }

  // ---- as a viewer of its log
  int direct_fd() override;
  void wake() override;
  void wrote(size_t bytes) override;
  void failed(int err) override;
  void dropped() override;

 private:
  // Appends output under the send lock: false (and the connection shut down) past
  // kMaxPendingBytes.
  bool append_output(const char* head, size_t head_len, const std::string& body);
  // Wakes the send coroutine when something waits (always with `force`).
  void wake_sender(bool force);
  // Writes writing_ (through TLS when the connection has it). 0 or the connection's error code.
  int write_out();
  // Writes what it is behind on in its log: 1 when bytes went out, 0 when none were due, -1
  // when the connection failed.
  int write_log();
  // Tells the output account what this connection holds: text, the packet runs it references
  // (a run only a stuck player still holds is memory it alone keeps), the TLS copy and records.
  void account();

  CTcpHandler& conn_;
  RTSPParse& parse_;
  st_mutex_t send_lock_ = nullptr;
  std::string pending_;  // output waiting for the send coroutine (under send_lock_)
  std::string writing_;  // what the send coroutine is writing
  size_t tls_held_ = 0;  // TLS: encrypted records waiting for the socket
  ViewerLog* log_ = nullptr;
  bool out_busy_ = false;  // the send coroutine is inside a write
  bool drop_logged_ = false;
  bool shutdown_ = false;  // shut down (stuck peer, time-out): the receive side ends next
  std::string refused_;    // the last reply's refusal ("403 Forbidden"), until one passes
  RTSPApplication* app_ = nullptr;
  RTMPHubLink* hub_ = nullptr;
  UdpPlayerLiveness liveness_;  // its requests and receiver reports
  uint64_t media_ms_ = 0;
  // What this connection holds queued (replies and media), told to the server-wide budget, which
  // shuts the connection down when it passes the budget holding much and reading nothing.
  OutputAccount account_{[this] { shut_down(); }};
  st_cond_t drained_ = nullptr;  // signalled after writes while the receive side is held
  bool drain_waiter_ = false;
  // A PLAY waiting for a key frame: its CSeq, and the signal of its answer.
  bool play_waiting_ = false;
  std::string play_cseq_;
  st_cond_t play_answered_ = nullptr;
};
