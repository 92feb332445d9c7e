/*
 * Decodes client WebSocket frames into whole messages, acts on them, and encodes server frames.
 * WebSocketParse stores incoming bytes in its ring, and decode() runs a resumable state machine
 * per frame (head, extended length, mask key, payload) whose progress flags survive between calls.
 * Finished messages wait in a queue that getData empties. WebSocketHandler feeds each batch of
 * bytes to its parser, then drains the queue and answers pings and closes through the send hook.
 * The helpers append_length and encode_frame build the frame heads that ws_package::encoder and
 * WebSocketUtils share.
 */
#include "http/websocket_frame.h"

#include <openssl/rand.h>

#include <random>
#include <utility>

#include "runtime/base64.h"
#include "runtime/diag.h"
#include "runtime/digest.h"
#include "runtime/result_code.h"
#include "runtime/utf8.h"

namespace {

const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// The frame was not sent because no send hook is installed; the connection closes.
constexpr int kNoSendHook = RC_OBJECT_EXISTS;

bool is_control(uint8_t opcode) { return (opcode & 0x8) != 0; }

bool is_defined(uint8_t opcode) {
  return opcode <= WS_BINARY || (opcode >= WS_CLOSE && opcode <= WS_PONG);
}

// Writes the first byte, then the length in the shortest form with the mask bit on top. For
// example, n = 300 gives the code 126 followed by 0x01 0x2C, and n = 70000 gives the code 127
// followed by eight big-endian bytes.
void append_length(uint8_t first, bool mask, size_t n, std::string& out) {
  out += static_cast<char>(first);
  const uint8_t m = mask ? 0x80 : 0;
  if (n <= 125) {
    out += static_cast<char>(m | n);
  } else if (n <= 0xFFFF) {
    out += static_cast<char>(m | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(m | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(uint64_t(n) >> shift);
  }
}

// Falls back to std::random_device when RAND_bytes fails. The four key bytes then come from one
// 32-bit draw, lowest byte first.
void random_key(uint8_t key[4]) {
  if (RAND_bytes(key, 4) == 1) return;
  std::random_device rd;
  const uint32_t v = rd();
  for (int i = 0; i < 4; ++i) key[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Always returns 0. The head is never masked and always goes before the payload bytes.
int encode_frame(uint8_t opcode, bool fin, const char* data, size_t len, std::string& out) {
  WebSocketUtils::encode_head(opcode, fin, len, out);
  out.append(data, len);
  return 0;
}

}  // namespace

std::string ws_package::encoder() {
  const size_t n = payload.size();
  // Stores only the 7-bit code (126 or 127 for longer payloads). The real length is written by
  // append_length.
  header.length = n <= 125 ? n : (n <= 0xFFFF ? 126 : 127);
  std::string out;
  // The 14 bytes are the largest head: 2 bytes, 8 bytes of extended length and 4 bytes of mask
  // key.
  out.reserve(n + 14);
  const uint8_t first = static_cast<uint8_t>((header.fin << 7) | (header.rsv << 4) | header.opcode);
  append_length(first, header.mask, n, out);
  if (!header.mask) {
    out += payload;
    return out;
  }
  uint8_t key[4];
  random_key(key);
  out.append(reinterpret_cast<const char*>(key), 4);
  // Byte i is XORed with key[i % 4], the same rule decode() applies to undo masking.
  for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// ---------------------------------------------------------------------------------------------

WebSocketParse::WebSocketParse(bool requireMask) : require_mask_(requireMask) {
  // If the ring cannot be set up, failed_ is already set, so every putData returns it without
  // storing anything.
  if (!ring.initRingbuffer()) failed_ = RC_NO_MEMORY;
}

WebSocketParse::~WebSocketParse() { ring.releaseRingbuffer(); }

// Keeps why as a pointer, and every caller passes a string literal. Once failed_ is set, putData
// and decode stop for good.
int WebSocketParse::refuse(const char* why) {
  diag("WebSocketParse::putData(%p) --- %s(opcode %u)", (void*)this, why,
       static_cast<unsigned>(header.opcode));
  failed_ = RC_DATA_FORMAT;
  why_ = why;
  return failed_;
}

// The first failing test names the refusal. header.length is still the 7-bit code here, so a
// control frame that uses code 126 or 127 is refused as too long.
bool WebSocketParse::check_header() {
  const char* why = nullptr;
  if (require_mask_ && !header.mask)
    why = "unmasked client frame";
  else if (header.rsv != 0)
    why = "reserved bits set";
  else if (!is_defined(header.opcode))
    why = "undefined opcode";
  else if (is_control(header.opcode) && !header.fin)
    why = "fragmented control frame";
  else if (is_control(header.opcode) && header.length > kMaxControl)
    why = "control frame too long";
  else if (header.opcode == WS_CONTINUATION && !in_message_)
    why = "continuation outside a message";
  else if ((header.opcode == WS_TEXT || header.opcode == WS_BINARY) && in_message_)
    why = "new message inside a fragmented one";
  if (why == nullptr) return true;
  refuse(why);
  return false;
}

int WebSocketParse::putData(const char* bytes, int length) {
  if (failed_) return failed_;
  if (length < 0) return refuse("negative length");
  // A zero length or null bytes stores nothing but still runs decode, which picks up bytes held
  // back while the queue was full.
  if (length > 0 && bytes != nullptr &&
      ring.writeRingbuffer(bytes, static_cast<size_t>(length)) < 0) {
    diag("WebSocketParse::putData(%p) --- not enough memory(%d bytes)", (void*)this, length);
    failed_ = RC_NO_MEMORY;
    return failed_;
  }
  return decode();
}

int WebSocketParse::decode() {
  // Stops at kMaxQueued queued messages, and the bytes left over stay in the ring until getData
  // drains the queue. Each step erases its bytes only once all of them are readable, so a frame
  // split across calls resumes at the step where it stopped.
  while (!failed_ && frames.size() < kMaxQueued && ring.hasData()) {
    if (headerBytes == 0) {
      uint8_t b[2];
      // Fewer than 2 bytes buffered: return 0 and wait for more.
      if (!ring.readData(reinterpret_cast<char*>(b), 2, 0)) return 0;
      ring.erase(2);
      header.fin = b[0] >> 7;
      header.rsv = (b[0] >> 4) & 7;
      header.opcode = b[0] & 15;
      header.mask = b[1] >> 7;
      header.length = b[1] & 127;
      headerBytes = 2;
      if (!check_header()) return failed_;
    }
    if (!lengthDone) {
      // With code 126 the bytes 0x01 0x00 give a payload length of 256. With code 127 eight bytes
      // are folded in, big-endian.
      const size_t extra = header.length == 126 ? 2 : (header.length == 127 ? 8 : 0);
      uint8_t b[8];
      if (extra > 0 && !ring.readData(reinterpret_cast<char*>(b), extra, 0)) return 0;
      ring.erase(extra);
      headerBytes += extra;
      if (extra == 0) {
        payloadLength = header.length;
      } else {
        payloadLength = 0;
        for (size_t i = 0; i < extra; ++i) payloadLength = (payloadLength << 8) | b[i];
        if (payloadLength >> 63) return refuse("length with its top bit set");
      }
      lengthDone = true;
      // Refused here, before any payload byte is stored.
      if (payloadLength > kMaxPayload) return refuse("frame too large");
      // Counts the fragments already joined. For example, 60000 bytes so far plus an 8000-byte
      // continuation exceeds 65536 and is refused.
      if (header.opcode == WS_CONTINUATION && partial_.payload.size() + payloadLength > kMaxPayload)
        return refuse("message too large");
    }
    if (!maskDone) {
      if (header.mask) {
        if (!ring.readData(reinterpret_cast<char*>(maskKey), 4, 0)) return 0;
        ring.erase(4);
        headerBytes += 4;
      }
      maskDone = true;
    }
    const size_t len = static_cast<size_t>(payloadLength);
    // The whole payload must be buffered. Until then the head state stays set, so the next call
    // comes straight back here.
    if (!ring.hasData(len)) return 0;
    ws_package frame;
    frame.header = header;
    ring.readData(frame.payload, len, 0);
    ring.erase(len);
    if (header.mask)
      for (size_t i = 0; i < len; ++i)
        frame.payload[i] = static_cast<char>(frame.payload[i] ^ maskKey[i % 4]);
    // Resets the state so the next loop iteration reads a fresh head.
    lengthDone = maskDone = false;
    headerBytes = payloadLength = 0;

    // Control frames and unfragmented data frames are queued at once, even between fragments. A
    // first fragment is kept in partial_ with its own opcode, and continuations are appended to
    // it.
    if (is_control(frame.header.opcode) ||
        (frame.header.opcode != WS_CONTINUATION && frame.header.fin)) {
      frames.push_back(std::move(frame));
    } else if (frame.header.opcode != WS_CONTINUATION) {
      partial_ = std::move(frame);
      in_message_ = true;
    } else {
      partial_.payload += frame.payload;
      if (frame.header.fin) {
        // Setting fin makes the joined message look like one complete frame to the reader.
        partial_.header.fin = 1;
        frames.push_back(std::move(partial_));
        partial_ = ws_package();
        in_message_ = false;
      }
    }
  }
  return failed_;
}

int WebSocketParse::getData(ws_package& out) {
  // Decodes again when the queue is empty, to drain bytes held back by kMaxQueued. Returns -1 both
  // when nothing is complete and after a failure.
  if (frames.empty() && !failed_) decode();
  if (frames.empty()) return -1;
  out = std::move(frames.front());
  frames.pop_front();
  return 0;
}

// ---------------------------------------------------------------------------------------------

std::string WebSocketHandler::end_text() const {
  // A peer's close takes precedence over any decoder code. Without a why text, the numeric code is
  // shown, e.g. "protocol error(websocket 1005)".
  if (closed_by_peer_) return "peer left (websocket close)";
  if (parse.error() == 0) return std::string();
  if (*parse.why() != '\0') return std::string("protocol error(websocket: ") + parse.why() + ")";
  return "protocol error(websocket " + std::to_string(parse.error()) + ")";
}

int WebSocketHandler::process(const char* bytes, int length) {
  const int rc = parse.putData(bytes, length);
  // A decoder failure is returned before any queued message is acted on.
  if (rc != 0) return rc;
  ws_package msg;
  while (parse.getData(msg) == 0) {
    switch (msg.header.opcode) {
      case WS_TEXT:
        note(WS_TEXT, "WebSocketHandler::process_text");
        break;
      case WS_BINARY:
        note(WS_BINARY, "WebSocketHandler::process_binary");
        break;
      case WS_CLOSE: {
        note(WS_CLOSE, "WebSocketHandler::process_close");
        // The closing handshake: answer with a close frame.
        if (sendCall) {
          std::string out;
          // Answers and then returns at once, so messages still queued behind the close are not
          // acted on. closed_by_peer_ makes end_text report the peer leaving.
          WebSocketUtils::encode_close(WebSocketUtils::close_answer(msg.payload), out);
          sendCall(out);
        }
        closed_by_peer_ = true;
        return RC_DISCONNECT;
      }
      case WS_PING: {
        note(WS_PING, "WebSocketHandler::process_ping");
        // The pong is left unmasked. Its payload is the ping's, which check_header already limited
        // to 125 bytes.
        ws_package pong;
        pong.header.fin = 1;
        pong.header.opcode = WS_PONG;
        pong.payload = msg.payload;
        const int sent = send_package(pong);
        if (sent != 0) return sent;
        break;
      }
      case WS_PONG:
        note(WS_PONG, "WebSocketHandler::process_pong");
        break;
      default:
        break;
    }
    // The hook is asked after each message, so stopping takes effect between messages.
    if (message_done_ && !message_done_()) return RC_DISCONNECT;
  }
  // The decode run inside getData can fail after putData returned 0, so the decoder's code is read
  // again.
  return parse.error();
}

void WebSocketHandler::note(uint8_t opcode, const char* line) {
  // One bit per opcode, e.g. a ping (9) sets bit 0x200, so each kind is logged once per handler.
  const unsigned bit = 1u << (opcode & 0x0F);
  if ((noted_ & bit) != 0) return;
  noted_ |= bit;
  diag("%s", line);
}

int WebSocketHandler::send_package(ws_package& frame) {
  if (!sendCall) return kNoSendHook;
  // encoder masks only when header.mask is set. The frames sent here leave it clear.
  sendCall(frame.encoder());
  return 0;
}

// ---------------------------------------------------------------------------------------------

std::string WebSocketUtils::accept_key(const std::string& key) {
  return encodeBase64(sha1_bin(key + kAcceptGuid));
}

void WebSocketUtils::encode_head(uint8_t opcode, bool fin, size_t len, std::string& out) {
  // Always unmasked, with fin as the top bit and the opcode cut to its low 4 bits.
  append_length(static_cast<uint8_t>((fin ? 0x80 : 0) | (opcode & 0x0F)), false, len, out);
}

int WebSocketUtils::encode_close(const std::string& payload, std::string& out) {
  // Payloads longer than 125 bytes are cut, so a close frame never breaks the control-frame limit.
  const size_t n =
      payload.size() < WebSocketParse::kMaxControl ? payload.size() : WebSocketParse::kMaxControl;
  return encode_frame(WS_CLOSE, true, payload.data(), n, out);
}

bool WebSocketUtils::peer_may_send(uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) ||
         (code >= 3000 && code <= 4999);
}

std::string WebSocketUtils::close_answer(const std::string& payload) {
  if (payload.empty()) return std::string();
  const std::string protocol_error("\x03\xea", 2);  // 1002
  if (payload.size() < 2) return protocol_error;
  // The status code is the payload's first two bytes, big-endian. For example, 0x03 0xE8 gives
  // 1000, which a peer may send, so the answer is those two bytes without the reason.
  const uint16_t code = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 |
                                              static_cast<uint8_t>(payload[1]));
  if (!peer_may_send(code) || !is_utf8(payload.substr(2))) return protocol_error;
  return payload.substr(0, 2);
}
