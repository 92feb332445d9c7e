#include "runtime/digest.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// The whole digest of `bytes` in one call. Crypto-library failures (out of memory) cannot be
// reported through these interfaces; the digest then comes out as zeros, which never matches a
// real token or accept value.
std::string digest_of(const EVP_MD* md, const std::string& bytes) {
  unsigned char d[EVP_MAX_MD_SIZE] = {0};
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), d, &n, md, nullptr) != 1) memset(d, 0, sizeof d);
  const size_t size = static_cast<size_t>(EVP_MD_size(md));
  return std::string(reinterpret_cast<const char*>(d), size);
}

}  // namespace

std::string bytes_to_hex(const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string md5_hex(const std::string& text) { return bytes_to_hex(digest_of(EVP_md5(), text)); }

std::string sha1_bin(const std::string& bytes) { return digest_of(EVP_sha1(), bytes); }
