/*
 * Wraps the crypto library's EVP digest contexts behind an MD5 init/update/final interface and a
 * SHA-1 class. Each holds one owned context pointer. MD5Final frees its context, while the SHA-1
 * hasher reinitialises its own so the object can be reused. A null context, left when allocation
 * or initialisation failed, makes updates do nothing and makes the digest come out as zeros.
 */
#include "unused/digest_stream.h"

#include <openssl/evp.h>

#include <cstring>
#include <fstream>

namespace {

// Crypto-library failures (out of memory) cannot be reported through these interfaces; the digest
// then comes out as zeros, which never matches a real token or accept value.
EVP_MD_CTX* new_ctx(const EVP_MD* md) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  // A context that fails to initialise is freed here, so callers only ever get null or a ready
  // context.
  if (c && EVP_DigestInit_ex(c, md, nullptr) != 1) {
    EVP_MD_CTX_free(c);
    c = nullptr;
  }
  return c;
}

}  // namespace

MD5_CTX::~MD5_CTX() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp)); }

void MD5Init(MD5_CTX* ctx) {
  // Freeing any earlier context first lets MD5Init be called again on a used MD5_CTX without
  // leaking.
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx->evp));
  ctx->evp = new_ctx(EVP_md5());
}

void MD5Update(MD5_CTX* ctx, const unsigned char* input, unsigned int length) {
  if (ctx->evp && length) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->evp), input, length);
}

void MD5Final(unsigned char digest[16], MD5_CTX* ctx) {
  // Zeroing first means a null context yields sixteen zero bytes.
  memset(digest, 0, 16);
  EVP_MD_CTX* c = static_cast<EVP_MD_CTX*>(ctx->evp);
  unsigned int n = 0;
  if (c) EVP_DigestFinal_ex(c, digest, &n);
  EVP_MD_CTX_free(c);
  ctx->evp = nullptr;
}

CSha1::CSha1() : evp_(new_ctx(EVP_sha1())) {}

CSha1::~CSha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(evp_)); }

void CSha1::restart() {
  EVP_MD_CTX* c = static_cast<EVP_MD_CTX*>(evp_);
  // Reinitialising in place keeps the allocation; a new context is made only when there is none or
  // reinitialising fails.
  if (!c || EVP_DigestInit_ex(c, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(c);
    evp_ = new_ctx(EVP_sha1());
  }
}

void CSha1::update(const std::string& bytes) {
  if (evp_ && !bytes.empty())
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(evp_), bytes.data(), bytes.size());
}

void CSha1::update(std::istream& in) {
  char buf[4096];
  // The final short read makes read fail, but gcount still holds its bytes, so they are hashed
  // before !in ends the loop.
  while (in.read(buf, sizeof(buf)) || in.gcount() > 0) {
    if (evp_)
      EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(evp_), buf, static_cast<size_t>(in.gcount()));
    if (!in) break;
  }
}

std::string CSha1::final_bin() {
  unsigned char d[20] = {0};
  unsigned int n = 0;
  if (evp_) EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(evp_), d, &n);
  // Restarting after finishing is what lets the same object hash a new input after final or
  // final_bin.
  restart();
  return std::string(reinterpret_cast<char*>(d), sizeof(d));
}

std::string CSha1::final() { return bytes_to_hex(final_bin()); }

std::string CSha1::from_file(const std::string& path) {
  CSha1 h;
  std::ifstream f(path, std::ios::binary);
  if (f) h.update(f);
  return h.final();
}

std::string CSha1::encode(const std::string& bytes) {
  CSha1 h;
  h.update(bytes);
  return h.final();
}

std::string CSha1::encode_bin(const std::string& bytes) {
  CSha1 h;
  h.update(bytes);
  return h.final_bin();
}
