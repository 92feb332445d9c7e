/*
 * Reads a pass-phrase-protected PEM private key from a file and installs it in an OpenSSL context.
 */
#include "unused/tls_key_file.h"

#include <openssl/pem.h>

#include "runtime/diag.h"

namespace Brennavoltique {

int SSL_CTX_use_PrivateKey_file_pass(SSL_CTX* ctx, const char* path, const char* pass) {
  BIO* in = BIO_new_file(path, "r");
  EVP_PKEY* key = nullptr;
  if (in != nullptr) {
    // With a null callback, OpenSSL uses pass as the pass phrase.
    key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, const_cast<char*>(pass));
    BIO_free(in);
  }
  if (key == nullptr) {
    diag("PEM_read_bio_PrivateKey err");
    return -1;
  }
  int ok = SSL_CTX_use_PrivateKey(ctx, key);
  // The context keeps its own reference to the key.
  EVP_PKEY_free(key);
  if (ok != 1) {
    diag("SSL_CTX_use_PrivateKey err");
    return -1;
  }
  return 1;
}

}  // namespace Brennavoltique
