#pragma once
// Where a stream's HLS and DASH files live: <hlspath><vhost>/<stream>, from the stream's registry
// key "rtmp://<vhost>/<app>/<stream>": one directory per virtual host (the default one is
// "_default_"), the stream name as it stands; the application takes no part. A ":port" in the
// host is written '-' ("h:1936" gives "h-1936"), as directories of older releases were named.
// Both parts come from the network (a configured host name, the publish name), so they are checked
// before they become a path: the host must be letters, digits, '.', '-' and '_' with an optional
// ":port", each '/'-separated stream component letters, digits, '_', '.' and '-', and no component
// may be "." or "..". Anything else gets no directory.
#include <string>

// The stream's directory below the media root, "host[-port]/stream"; empty when refused.
std::string stream_dir_key(const std::string& url);
// The stream's directory: the media root (RTMPConfig::mHlsRootPath) followed by its key; empty
// when the URL is refused.
std::string safe_stream_dir(const std::string& url);
