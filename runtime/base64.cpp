#include "runtime/base64.h"

#include <climits>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/base64.h>
}

namespace {
// The codec works with int sizes; larger inputs are refused rather than overflowing them.
constexpr size_t kMaxEncodeInput = 0x3FFFFFFE;
constexpr size_t kMaxDecodeInput = 0x7FFFFFF0;
}  // namespace

std::string encodeBase64(const std::string& bytes) {
  if (bytes.empty() || bytes.size() > kMaxEncodeInput) return std::string();
  size_t n = bytes.size();
  std::vector<char> out((n + 2) / 3 * 4 + 11);
  const char* r =
      av_base64_encode(out.data(), static_cast<int>(out.size()),
                       reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(n));
  return r ? std::string(r) : std::string();
}

std::string decodeBase64(const std::string& text) {
  if (text.empty() || text.size() > kMaxDecodeInput) return std::string();
  size_t n = text.size();
  std::vector<uint8_t> out(n * 3 / 4 + 10);
  // The decoder stops at the first NUL, which c_str() always provides at the end.
  int got = av_base64_decode(out.data(), text.c_str(), static_cast<int>(out.size()));
  if (got <= 0) return std::string();
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(got));
}
