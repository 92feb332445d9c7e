// STAND-INS for the HTTP side (see standin_http.h).
#include "http/standin_http.h"

#include <cstdio>

#include "http/http_auth.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"

// ---------------------------------------------------------------------------------------------

int HTTPSession::put_rtmp(uint8_t, const std::string&, uint64_t) { return 0; }
// Returns 0 without reading or keeping the buffer, so the frame goes nowhere.
int HTTPSession::put_data(SharedBuffer*, bool) { return 0; }

// The object is named by its address as %p prints it, and the ip field is left blank.
std::string HTTPSession::get_info() {
  char buf[64];
  snprintf(buf, sizeof(buf), "%p", (void*)this);
  return std::string("http-flv(obj: ") + buf + ", ip: )";
}

