#pragma once
// Where a stream's HLS and DASH files live: <hlspath><host>/<stream>, the host part of the
// publish URL with ':' written as '-' (so "h:1936" gives "h-1936") and the stream name as it
// stands; the application takes no part. Both come from the network (the publisher's tcUrl and
// publish name), so they are checked before they become a path: the host must be letters,
// digits, '.' and '-' with an optional ":port", each '/'-separated stream component letters,
// digits, '_', '.' and '-', and no component may be "." or "..". Anything else gets no directory.
#include <string>

// The stream's directory below the media root, "host[-port]/stream"; empty when refused.
std::string stream_dir_key(const std::string& url);
// The stream's directory: the media root (RTMPConfig::mHlsRootPath) followed by its key; empty
// when the URL is refused.
std::string safe_stream_dir(const std::string& url);
