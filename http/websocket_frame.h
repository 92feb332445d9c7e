#pragma once
// RFC 6455 framing for WebSocket-FLV play: the decoder of what a client sends, the handler that
// acts on each client message, and the encoders of the server's frames. Bytes in, frames out: the
// session owns the socket and installs a send hook through which pongs and the closing frame go.
//
// A client is expected to send control frames only. The decoder holds every client frame to the
// protocol: frames must be masked, reserved bits clear, opcodes defined, control frames short
// (125 bytes) and unfragmented, continuations inside a fragmented message only. A frame payload
// or a reassembled message above 64 KiB is refused before its bytes are stored; the length field
// is read in full 64 bits and one with the top bit set is refused too. Each refusal is
// RC_DATA_FORMAT (110), after which the decoder stays failed.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "runtime/ring_buffer.h"

// The first two bytes of a frame.
struct ws_header {
  uint8_t fin : 1;
  uint8_t rsv : 3;
  uint8_t opcode : 4;
  uint8_t mask : 1;
  uint8_t length : 7;  // 0..125, or 126 / 127 for a 16- / 64-bit length that follows

  ws_header() : fin(0), rsv(0), opcode(0), mask(0), length(0) {}

  // A complete single-frame message, or a control frame.
  bool full() const { return fin && opcode != 0; }
  // The final fragment of a fragmented message.
  bool end() const { return fin && opcode == 0; }
};

enum WsOpcode : uint8_t {
  WS_CONTINUATION = 0,
  WS_TEXT = 1,
  WS_BINARY = 2,
  WS_CLOSE = 8,
  WS_PING = 9,
  WS_PONG = 10,
};

// One frame as decoded, or one reassembled message.
struct ws_package {
  ws_header header;
  std::string payload;

  // The frame's wire form. With `mask` set a fresh random key is drawn and the payload masked (a
  // client's frame); the server's own frames are never masked. Stores the length code in header.
  std::string encoder();
};

class WebSocketParse {
 public:
  static constexpr size_t kMaxPayload = 64 * 1024;  // one frame, and one reassembled message
  static constexpr size_t kMaxControl = 125;
  // Messages decoded ahead of the reader; further bytes wait undecoded in the ring.
  static constexpr size_t kMaxQueued = 64;

  // require_mask_ false accepts unmasked frames (a decoder of server frames, as in tests).
  explicit WebSocketParse(bool requireMask = true);
  virtual ~WebSocketParse();
  WebSocketParse(const WebSocketParse&) = delete;
  WebSocketParse& operator=(const WebSocketParse&) = delete;

  // Stores the bytes and decodes what is complete. 0, 110 on a protocol violation or a frame over
  // the limits, 1005 when the bytes cannot be stored.
  int putData(const char* bytes, int length);
  // Takes the oldest complete message: a control frame (as soon as it arrives, also between the
  // fragments of a data message) or a whole data message with its fragments joined. 0 when one
  // was taken, -1 when none is complete (or the decoder has failed: see error()).
  int getData(ws_package& out);
  // 0, or the code that stopped the decoder.
  int error() const { return failed_; }
  // What the peer did wrong when error() is 110; empty otherwise.
  const char* why() const { return why_ != nullptr ? why_ : ""; }

 private:
  int decode();
  int refuse(const char* why);
  bool check_header();

  bool lengthDone = false;
  bool maskDone = false;
  ws_header header;
  RingBuffer ring;
  uint64_t payloadLength = 0;
  uint8_t maskKey[4] = {0, 0, 0, 0};
  uint64_t headerBytes = 0;
  std::deque<ws_package> frames;

  bool require_mask_;
  bool in_message_ = false;  // a data message has begun and its final fragment has not come
  ws_package partial_;       // the fragments of that message so far
  int failed_ = 0;
  const char* why_ = nullptr;
};

// Acts on the messages a WebSocket-FLV client sends after the upgrade.
class WebSocketHandler {
 public:
  typedef std::function<void(const std::string&)> SendCall;
  typedef std::function<void()> CloseCall;
  // Called after each message acted on; false stops the processing (the connection ends).
  typedef std::function<bool()> MessageDone;

  WebSocketHandler() = default;
  virtual ~WebSocketHandler() = default;

  // Decodes the bytes and acts on every complete message, in order: text and binary are only
  // logged (each kind once per client), a ping is answered with a pong carrying its payload, a pong
  // is logged, a close is answered with a close frame as close_answer says. Both answers go
  // through the send hook. After each message the message hook (if any) is asked whether to go on:
  // 108 when it says no. 0 to keep the connection; 108 after a close frame; 2023 when a ping
  // arrives and no send hook is installed; 110 or 1005 from the decoder.
  int process(const char* bytes, int length);
  // Hands the frame's wire form to the send hook: 0, or 2023 without a hook.
  int send_package(ws_package& frame);
  // Why process ended the connection, for its close line.
  std::string end_text() const;

  void setSendCall(const SendCall& call) { sendCall = call; }
  void setCloseCall(const CloseCall& call) { closeCall = call; }
  void setMessageDone(const MessageDone& call) { message_done_ = call; }

 private:
  // Prints the line of a kind of message the first time this client sends one: a client that
  // pings in a loop must not write the log full.
  void note(uint8_t opcode, const char* line);

  WebSocketParse parse;
  SendCall sendCall;
  CloseCall closeCall;
  MessageDone message_done_;
  unsigned noted_ = 0;  // one bit per opcode already logged
  bool closed_by_peer_ = false;  // a close frame came
};

// Encoders of server frames: unmasked, fin set unless said otherwise; each appends to out.
class WebSocketUtils {
 public:
  // The Sec-WebSocket-Accept value of a Sec-WebSocket-Key: base64 of the SHA-1 of the key and the
  // RFC 6455 GUID.
  static std::string accept_key(const std::string& key);

  // The frame head (first byte, length code, extended length) of a frame carrying len bytes, for a
  // writer that appends the payload itself and so copies it once.
  static void encode_head(uint8_t opcode, bool fin, size_t len, std::string& out);

  // A close frame; payload is the 2-byte status code and optional reason (at most 125 bytes).
  static int encode_close(const std::string& payload, std::string& out);

  // True for a status code a peer may put in a close frame: 1000-1003, 1007-1014 and 3000-4999.
  // 1005, 1006 and 1015 only stand for what happened to a connection and are never sent; the
  // others below 3000 are reserved or unassigned, and none exists from 5000 on.
  static bool peer_may_send(uint16_t code);
  // The payload of our close frame in answer to a peer's: empty when the peer sent no status code,
  // its code when the payload is well-formed (a code a peer may send, then a UTF-8 reason), and
  // 1002 (protocol error) otherwise, a 1-byte payload included.
  static std::string close_answer(const std::string& payload);
};
