/*
 * Maps a web path to a file under the configured HTTP home and picks its content type. The home
 * gets a trailing slash before safe_join, and "/" is served as index.html.
 */
#include "http/web_files.h"

#include "http/http_path.h"
#include "config/rtmp_config.h"

std::string http_file_path(const std::string& path) {
  std::string home = RTMPConfig::mHttpHome;
  // The configured home may be written without its closing slash.
  if (home.empty() || home.back() != '/') home += '/';
  return safe_join(home, path == "/" ? std::string("/index.html") : path);
}

const char* web_content_type(const std::string& path) {
  if (path == "/" || path.find(".html") != std::string::npos) return "text/html";
  if (path.find(".js") != std::string::npos) return "text/javascript";
  if (path.find(".css") != std::string::npos) return "text/css";
  return "application/octet-stream";
}
