// Chunked bodies: the input follows a request head (or, when its length is odd, a response head)
// that announces chunked transfer, and is fed in reads whose cuts follow from the input. Whatever
// completes must hold no more than the body limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_parse.h"
#include "runtime/result_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in = (size % 2) ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              : "POST /live/s.wms HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  in.append(reinterpret_cast<const char*>(data), size);
  uint32_t state = 2166136261u;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 16777619u;

  CHttpParse parser;
  size_t at = 0;
  int rc = RC_BUSY;
  while (at < in.size()) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    size_t n = 1 + state % 32;
    if (n > in.size() - at) n = in.size() - at;
    rc = parser.put_data(in.data() + at, static_cast<int>(n));
    at += n;
    while (rc == 0) {
      CHttpPackage* m = parser.get_packet();
      if (m == nullptr || m->get_content().size() > CHttpParse::kMaxBody) abort();
      delete m;
      rc = parser.put_data(nullptr, 0);
    }
    if (rc != RC_BUSY) break;
  }
  if (rc != RC_BUSY && rc != RC_DATA_FORMAT && rc != RC_NO_MEMORY) abort();
  if (parser.finish() == 0) delete parser.get_packet();
  return 0;
}
