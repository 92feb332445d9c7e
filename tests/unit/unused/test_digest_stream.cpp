#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string>

#include "unused/digest_stream.h"

namespace {

std::string bytes_0_255(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int i = 0; i < 256; ++i) s.push_back(char(i));
  return s;
}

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

TEST(DigestStream, Sha1KnownVectorsAndReuse) {
  struct Case {
    std::string in, hex;
  };
  const Case cases[] = {
      {"", kSha1Empty},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CSha1::encode(c.in), c.hex) << c.in.size();
    std::istringstream in(c.in);
    CSha1 h;
    h.update(in);
    EXPECT_EQ(h.final(), c.hex) << c.in.size();
    EXPECT_EQ(h.final(), kSha1Empty);  // final starts the hasher over
  }
  const std::string bin = CSha1::encode_bin("abc");
  ASSERT_EQ(bin.size(), 20u);
  EXPECT_EQ(static_cast<unsigned char>(bin[0]), 0xa9);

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
  const std::string data = bytes_0_255(40);  // larger than one read chunk
  ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
  close(fd);
  EXPECT_EQ(CSha1::from_file(path), "36812e99f2d591c5114a7b09519ea9d7daba2380");
  unlink(path);
}
