#pragma once
// One accepted RTMP connection, plain or TLS: the TCP connection base joined with the chunk-stream
// engine. It runs the handshake as a chain of steps over the receive buffer (C0, C1, C2), then
// parses chunks for the rest of the connection. Any protocol fault thrown below recv_data ends the
// connection with code 110 after one "%s recv_data error(%s)" line.
//
// Abstract: RTMPSession supplies get_info and handle_message.
#include <st.h>

#include <cstdint>
#include <string>

#include "net/input_pause.h"
#include "net/tcp_handler.h"
#include "rtmp/chunk_stream.h"
#include "rtmp/rtmp_handshake.h"
#include "pacing/rate_meter.h"

class StTcpServer;

class RTMPHandler : public CTcpHandler, public RTMPParse {
 public:
  // Handshake steps of the receive path.
  enum State { kHandleC0, kHandleC1, kHandleC2, kParseMessages };

  // `server` is null for the socketless publisher of an RTSP push.
  RTMPHandler(st_netfd_t sock, StTcpServer* server);
  ~RTMPHandler() override;

  // Drains the send queue into the socket (the send coroutine calls it after a flush).
  int send_data(bool force) override;
  // Counts and buffers the bytes, then runs the current step. 0, or the code that ends the
  // connection: 110 for a protocol fault, 105 when a handshake reply could not be sent.
  int recv_data(const char* bytes, int length) override;
  void close() override;
  // Wakes the send coroutine for what is queued (nothing while paused).
  void flush_data(bool force) override;
  // Queues the buffer and applies the flush decision: 0 queued, -1 refused.
  int put_data(SharedBuffer* buf, bool force) override;
  // Wakes the send coroutine.
  int put_send_event();
  // The time-outs of RTMPConfig: handshake, role, and a publisher's media.
  st_utime_t recv_deadline() override;
  void on_deadline() override;
  // A publisher's reads go straight into the buffer its chunks are parsed from.
  char* recv_room(size_t size) override;
  // 1 MiB of partial messages until the connection publishes, then kMaxPartialBytes.
  uint64_t partial_limit() const override;

  // A publisher is the source of its stream: an orderly stop ends it before its viewers.
  bool is_source() const override { return kind_ == 3; }

  StTcpServer* get_listener() const { return listener_; }
  State get_state() const { return state_; }
  // How we answered the client's C1 (meaningful once the handshake passed C1).
  HandshakeForm get_handshake_form() const { return form_; }

 protected:
  bool queued_output() const override { return !queue_empty(); }
  // Our own messages (replies, pongs, acknowledgements) queued past this make the connection stop
  // reading until its peer has read them down to half, and it is closed once its pauses add up to
  // InputPause's allowance: a client that sends commands or pings faster than it reads the
  // answers. A client that waits for its answers holds a few hundred bytes of them.
  static constexpr size_t kMaxReplyBacklog = 64 * 1024;
  // Bytes our own queued messages hold (objects and their chunk streams).
  size_t reply_backlog() const;
  // Pauses the input while the reply backlog is over its bound; 0, or the code that ends the
  // connection (the pauses used up their allowance, or the connection ended meanwhile).
  int hold_input();
  // The handshake steps; each returns 0 when it is done or needs more bytes.
  int handle_c0();
  int handle_c1();
  int handle_c2();
  int run_state();

  StTcpServer* listener_;
  Brennavoltique::_tagRateLimit in_rate_;  // every received byte
  int kind_ = 0;                           // 0 none, 2 player, 3 publisher (set by the session)
  State state_ = kHandleC0;
  st_utime_t accepted_ = 0;  // when the connection was accepted
  st_utime_t role_at_ = 0;   // when a role was first seen (0: none yet)
  st_utime_t media_at_ = 0;  // the publisher's last audio or video message (0: none yet)
  HandshakeForm form_ = HandshakeForm::kSimple;
  InputPause input_pause_;       // time the input was held, over pauses close together
  st_cond_t drained_ = nullptr;  // signalled after each send pass while the input is held
  bool drain_waiter_ = false;
};
