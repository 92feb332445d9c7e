#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>

#include "unused/digest_stream.h"

namespace {

const char kSha1Empty[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

}  // namespace

TEST(DigestStream, Md5InPieces) {
  // Fed in pieces through the context interface, the digest is the one of the whole text.
  MD5_CTX ctx;
  MD5Init(&ctx);
  const std::string msg = "message digest";
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(msg.data()), 7);
  MD5Update(&ctx, reinterpret_cast<const unsigned char*>(msg.data()) + 7, 7);
  unsigned char d[16];
  MD5Final(d, &ctx);
  EXPECT_EQ(bytes_to_hex(std::string(reinterpret_cast<char*>(d), sizeof d)), md5_hex(msg));
}

// Fed whole, through a stream or in pieces, the digest is the one the server makes in one call.
TEST(DigestStream, Sha1AsTheOneCallDigestAndReuse) {
  const std::string inputs[] = {"",
                                "abc",
                                std::string(55, 'a'),
                                std::string(56, 'a'),
                                std::string(64, 'a'),
                                std::string(100000, 'z')};
  for (const std::string& in : inputs) {
    const std::string want = bytes_to_hex(sha1_bin(in));
    EXPECT_EQ(CSha1::encode(in), want) << in.size();
    EXPECT_EQ(CSha1::encode_bin(in), sha1_bin(in)) << in.size();
    std::istringstream stream(in);
    CSha1 h;
    h.update(stream);
    EXPECT_EQ(h.final(), want) << in.size();
    EXPECT_EQ(h.final(), kSha1Empty);  // final starts the hasher over
  }
  CSha1 parts;
  parts.update("ab");
  parts.update("c");
  EXPECT_EQ(parts.final(), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(DigestStream, Sha1OfFiles) {
  EXPECT_EQ(CSha1::from_file("/nonexistent/dir/file"), kSha1Empty);
  char path[] = "/tmp/mv_sha1_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::string data(10240, '\0');  // larger than one read chunk
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  EXPECT_EQ(CSha1::from_file(path), bytes_to_hex(sha1_bin(data)));  // as hashed in one call
  unlink(path);
}
