// Client WebSocket frames through the connection's handler, in reads whose cuts follow from the
// input. Every answer the handler sends (pong, close) must itself decode as one well-formed server
// frame; the raw decoder must keep every message within its limits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/websocket_frame.h"
#include "runtime/result_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t state = 2166136261u;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 16777619u;
  const char* bytes = reinterpret_cast<const char*>(data);

  WebSocketHandler handler;
  handler.setSendCall([](const std::string& frame) {
    WebSocketParse check(false);
    ws_package out;
    if (check.putData(frame.data(), static_cast<int>(frame.size())) != 0) abort();
    if (check.getData(out) != 0 || out.payload.size() > WebSocketParse::kMaxControl) abort();
    if (out.header.opcode != WS_PONG && out.header.opcode != WS_CLOSE) abort();
  });
  int rc = 0;
  for (size_t at = 0; at < size && rc == 0;) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    size_t n = 1 + state % 48;
    if (n > size - at) n = size - at;
    rc = handler.process(bytes + at, static_cast<int>(n));
    at += n;
  }
  if (rc != 0 && rc != RC_DISCONNECT && rc != RC_DATA_FORMAT && rc != RC_NO_MEMORY) abort();

  for (bool mask : {true, false}) {
    WebSocketParse parse(mask);
    parse.putData(bytes, static_cast<int>(size));
    ws_package msg;
    while (parse.getData(msg) == 0)
      if (msg.payload.size() > WebSocketParse::kMaxPayload) abort();
  }
  return 0;
}
