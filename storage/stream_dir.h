#pragma once
// Where a stream's HLS and DASH files live: <hlspath><vhost>/<stream>, from the stream's registry
// key "rtmp://<vhost>/<app>/<stream>": one directory per virtual host (the default one is
// "_default_"), the stream name as it stands; the application takes no part. A ":port" in the
// host is written '-' ("h:1936" gives "h-1936"), as directories of older releases were named.
// Both parts come from the network (a configured host name, the publish name), so they are checked
// before they become a path: the host must be letters, digits, '.', '-' and '_' with an optional
// ":port"; each '/'-separated stream element follows the identity's element rule
// (check_path_element: never empty, "." or "..", no control character or backslash, at most a file
// name's length), the whole name at most kMaxNameBytes, and no '?' or '#' (an identity never holds
// them, and HTTP could never ask for such a directory). Every other byte (UTF-8, '%', blanks) is
// the name's own: a name an encoder may publish gets its directory. Anything else gets none.
#include <string>

// The stream's directory below the media root, "host[-port]/stream"; empty when refused.
std::string stream_dir_key(const std::string& url);
// The stream's directory: the media root (RTMPConfig::mHlsRootPath) followed by its key; empty
// when the URL is refused or the directory with its longest file would exceed a path's length.
std::string safe_stream_dir(const std::string& url);
