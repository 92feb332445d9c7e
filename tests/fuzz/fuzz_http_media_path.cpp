// What a media request can make of a path: every request that comes out of the parser is turned
// into its file below a root exactly as a connection does it (the virtual host's file key and the
// one of older recordings, playlist and recording names, the safe join). Whatever the input, the
// result is refused or lies under the root: no ".." component, no control byte, no backslash.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/http_parse.h"
#include "http/http_path.h"
#include "stream_model/http_utils.h"
#include "runtime/result_code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kRoot = "/media/root/";
  CHttpParse parser;
  int rc = parser.put_data(reinterpret_cast<const char*>(data), static_cast<int>(size));
  while (rc == 0) {
    CHttpPackage* m = parser.get_packet();
    if (m == nullptr) abort();
    std::string host = m->get_value("host");
    std::string path = m->get_url(false);
    // The virtual host's key, and the one older recordings are looked for under.
    const std::string keys[] = {
        HTTPUtils::file_url(host, path),
        is_valid_host(host) ? HTTPUtils::legacy_file_url(host, path) : std::string()};
    for (const std::string& key : keys) {
      if (key.empty()) continue;
      const MediaTarget t = media_target(key, m->get_param("day"), m->get_param("time"));
      const std::string joined = safe_join(kRoot, t.key);
      if (!joined.empty()) {
        if (joined.compare(0, kRoot.size(), kRoot) != 0) abort();
        const std::string rel = "/" + joined.substr(kRoot.size()) + "/";
        if (rel.find("/../") != std::string::npos || rel.find('\\') != std::string::npos) abort();
        for (unsigned char c : rel)
          if (c < 0x20 || c == 0x7F) abort();
        std::string base, name;
        if (split_recorded_segment(joined, base, name) &&
            (base.compare(0, kRoot.size(), kRoot) != 0 || name.find('/') != std::string::npos))
          abort();
      }
    }
    delete m;
    rc = parser.put_data(nullptr, 0);
  }
  return 0;
}
