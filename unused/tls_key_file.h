#pragma once
// A PEM private key protected by a pass phrase (the server's TLS contexts read keys without one).
#include <openssl/ssl.h>

namespace Brennavoltique {

// Installs the key in the context: 1, or -1 after a printed line.
int SSL_CTX_use_PrivateKey_file_pass(SSL_CTX* ctx, const char* path, const char* pass);

}  // namespace Brennavoltique
