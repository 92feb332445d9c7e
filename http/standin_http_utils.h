#pragma once
// STAND-IN for the HTTP side's pure URL helpers, until HTTPUtils lands: only flv_url, which the
// stream hub uses for its statistics lines. It depends on runtime/ alone, so the hub can use it
// without the rest of the HTTP side. Delete this pair when the real HTTPUtils replaces it.
#include <string>

namespace HTTPUtils {
// "rtmp[s]://host[:port]/app/stream" -> "http|https|ws|wss://host:<http port>/app/stream";
// empty for any other text. Used for the statistics lines.
std::string flv_url(bool secure, const std::string& url, bool websocket);
}  // namespace HTTPUtils
