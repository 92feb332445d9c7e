/*
 * Writes a new P-256 key to a temporary file, encrypted with AES-128-CBC under a pass phrase, then
 * checks that SSL_CTX_use_PrivateKey_file_pass installs it with that phrase. A wrong phrase or a
 * missing file must return -1 and print one diagnostic line to stderr.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "unused/tls_key_file.h"

using Brennavoltique::SSL_CTX_use_PrivateKey_file_pass;

// A key written under a pass phrase is installed with that phrase and refused, with one line,
// with another or from no file.
TEST(TlsKeyFile, PassPhraseProtectedKey) {
  char path[] = "/tmp/mv_key_XXXXXX";
  // mkstemp fills in the trailing X characters of path and creates the file; its descriptor is
  // closed because BIO_new_file reopens it by name.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new_file(path, "w");
  ASSERT_NE(out, nullptr);
  unsigned char pass[] = "secret";
  // 6 is the phrase's length without the terminator.
  ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), pass, 6, nullptr, nullptr), 1);
  BIO_free(out);
  EVP_PKEY_free(key);

  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file_pass(ctx, path, "secret"), 1);
  struct Case {
    std::string path;
    const char* pass;
  };
  const Case refused[] = {{path, "wrong"}, {"/nonexistent/mv/key.pem", "secret"}};
  for (const Case& c : refused) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file_pass(ctx, c.path.c_str(), c.pass), -1) << c.path;
    EXPECT_NE(testing::internal::GetCapturedStderr().find("PEM_read_bio_PrivateKey err"),
              std::string::npos);
  }
  SSL_CTX_free(ctx);
  unlink(path);
}
