#pragma once
// The directory of a stream's HLS and DASH files, built from its publish URL. Host and stream name
// come from the publisher, so they are checked before they reach the file system: the host (its
// ':' written as '-') must be [A-Za-z0-9.-]+, the stream one or more '/'-separated components of
// [A-Za-z0-9_.-]+, and no part may be "." or "..". The HTTP side finds the files again from the
// same rule.
#include <string>

// <hlspath><host>/<stream> without a trailing '/', or "" when the URL cannot be split or a part is
// refused (the caller then stores nothing).
std::string safe_stream_dir(const std::string& url);
