// Requests as a connection receives them: the input is cut into reads of 1 to 64 bytes (the cuts
// follow from the input itself), every message is taken as soon as the parser has one, and the
// parser must end in one of its results. Each request that comes out is written back with the
// message writer and read again: the second reading must give the same request.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_parse.h"
#include "runtime/result_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t state = 2166136261u;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 16777619u;
  auto next_cut = [&state]() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return 1 + state % 64;
  };
  auto check = [](const CHttpPackage& m) {
    (void)m.is_websocket();
    (void)m.keep_alive();
    (void)m.get_value("Host");
    (void)m.get_content();
    if (!m.is_request() || m.get_url(false).empty()) return;
    CHttpPackage again;
    if (!again.parse_hdr(m.get_header())) abort();
    if (again.get_url(true) != m.get_url(true) || again.get_method() != m.get_method() ||
        again.get_version() != m.get_version() ||
        again.get_headers().size() != m.get_headers().size())
      abort();
  };

  CHttpParse parser;
  const char* p = reinterpret_cast<const char*>(data);
  size_t left = size;
  int rc = RC_BUSY;
  while (left > 0) {
    size_t n = next_cut();
    if (n > left) n = left;
    rc = parser.put_data(p, static_cast<int>(n));
    p += n;
    left -= n;
    while (rc == 0) {
      CHttpPackage* m = parser.get_packet();
      if (m == nullptr) abort();
      check(*m);
      delete m;
      rc = parser.put_data(nullptr, 0);
    }
    if (rc != RC_BUSY) break;
  }
  if (rc != RC_BUSY && rc != RC_DATA_FORMAT && rc != RC_NO_MEMORY) abort();
  rc = parser.finish();
  if (rc == 0) {
    CHttpPackage* m = parser.get_packet();
    if (m == nullptr) abort();
    check(*m);
    delete m;
  }
  return 0;
}
