// Percent coding and request targets. Encoding then decoding gives back every byte; a target read
// into a message, written by the request writer and read again gives the same path and parameters
// (each is decoded exactly once); the URL builders take the input as host and path without harm.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_package.h"
#include "stream_model/http_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (HTTPUtils::decode_url(HTTPUtils::encode_url(text)) != text) abort();
  if (HTTPUtils::decode_url(text).size() > text.size()) abort();

  CHttpRequest req;
  req.set_method("GET");
  req.set_version("HTTP/1.1");
  req.set_url(text);
  if (!req.get_url(false).empty()) {
    CHttpPackage again;
    if (!again.parse_hdr(req.get_header())) abort();
    if (again.get_url(false) != req.get_url(false) ||
        again.get_params().size() != req.get_params().size())
      abort();
    auto a = again.get_params().begin();
    for (const _tagHeadValue& p : req.get_params()) {
      if (a->name != p.name || a->value != p.value) abort();
      ++a;
    }
  }

  const size_t cut = size ? data[0] % (size + 1) : 0;
  std::string host = text.substr(0, cut), path = text.substr(cut), app = "/";
  std::string h2 = host, p2 = path;
  bool vod = false;
  (void)HTTPUtils::rtmp_url(host, path, ".flv");
  (void)HTTPUtils::file_url(h2, p2);
  (void)HTTPUtils::handle_url(path, vod, app);
  (void)HTTPUtils::http_url(false, text);
  (void)HTTPUtils::flv_url(true, "rtmp://" + text, true);
  return 0;
}
