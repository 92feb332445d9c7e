// HTTPSession: live play over HTTP-FLV and WebSocket-FLV. Not served yet: both routes are refused,
// so no session joins a stream and the hub never feeds one. The entry points the stream hub calls
// already exist; they keep nothing.
#include "http/http_package.h"
#include "http/http_session.h"
#include "hub/rtmp_manager.h"
#include "runtime/diag.h"

int HTTPSession::income_flv(std::string&, CHttpPackage&) {
  send_failed("404", "Not Found");
  return -1;
}

int HTTPSession::income_websocket(std::string&, CHttpPackage&) {
  send_failed("404", "Not Found");
  return -2;
}

int HTTPSession::put_rtmp(uint8_t, const std::string&, uint64_t) { return 0; }

int HTTPSession::put_data(SharedBuffer*, bool) { return 0; }

void HTTPSession::leave_stream() {
  if (!is_player()) return;
  diag("%s had been closed.", get_info().c_str());
  rtmpManager.delete_flv(stream_key_, this);
}
