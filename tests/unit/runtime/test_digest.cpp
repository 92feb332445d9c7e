/*
 * Checks the MD5 and SHA-1 digests and the Base64 coder against fixed vectors. The inputs include
 * empty text, binary bytes and lengths at the 64-byte block boundaries. SHA-1 output is checked
 * both as raw bytes converted to hex and, through Base64, as a WebSocket accept value. The Base64
 * cases also pin how the decoder treats padding, characters outside the alphabet and incomplete
 * input.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/base64.h"
#include "runtime/digest.h"

namespace {

// Every byte value 0 to 255 in order, repeated: binary input with embedded NULs. With 40 repeats
// it spans 160 blocks of 64 bytes.
std::string bytes_0_255(size_t repeat) {
  std::string s;
  for (size_t r = 0; r < repeat; ++r)
    for (int i = 0; i < 256; ++i) s.push_back(char(i));
  return s;
}

}  // namespace

TEST(Digest, Md5KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  // 55 bytes is the longest message that fits in one block with the 0x80 pad byte and the 8-byte
  // length (55+1+8 = 64); 56 forces a second block, so the pair checks the padding boundary.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      {std::string(55, 'a'), "ef1772b6dff9a122358552954ad0df65"},
      {std::string(56, 'a'), "3b0c8ac703f828b04c6c197006d17218"},
      {bytes_0_255(40), "c3cd26e07e555c0116db237fbc06d99c"},
  };
  // The size labels a failure, since some inputs are long or binary and would print badly.
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.in), c.hex) << c.in.size();
}

TEST(Digest, Sha1KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  // 64 bytes fills a whole block, so the padding goes into a block of its own; the million-byte
  // input checks the 64-bit length over many blocks.
  const Case cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {bytes_0_255(40), "36812e99f2d591c5114a7b09519ea9d7daba2380"},
  };
  for (const auto& c : cases) {
    const std::string bin = sha1_bin(c.in);
    // sha1_bin gives the 20 raw digest bytes, not hex.
    ASSERT_EQ(bin.size(), 20u);
    EXPECT_EQ(bytes_to_hex(bin), c.hex) << c.in.size();
  }

  // The WebSocket accept value of the RFC 6455 example.
  EXPECT_EQ(encodeBase64(sha1_bin("dGhlIHNhbXBsZSBub25jZQ=="
                                  "258EAFA5-E914-47DA-95CA-C5AB0DC85B11")),
            "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Base64, KnownVectorsAndRoundTrip) {
  struct Case {
    std::string bytes, text;
  };
  // Lengths 1 to 6 cover each remainder mod 3: one leftover byte pads with "==", two with "=",
  // none with nothing.
  const Case cases[] = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(decodeBase64(c.text), c.bytes);
  }
  EXPECT_EQ(encodeBase64(""), "");
  EXPECT_EQ(decodeBase64(""), "");

  const std::string all = bytes_0_255(1);
  for (size_t n = 0; n <= all.size(); n += 7) {
    // The start and length both move: n = 140 starts at byte 140 and takes the 116 bytes left, so
    // the round trip sees many lengths and start bytes.
    const std::string in = all.substr(n % 256, n);
    EXPECT_EQ(decodeBase64(encodeBase64(in)), in) << n;
  }
}

TEST(Base64, DecodingOddTexts) {
  struct Case {
    std::string text, bytes;
  };
  // An embedded NUL ends the text as the end of the string would, leaving "A", while a space or
  // newline makes the whole result empty; a single leftover character yields no byte.
  const Case cases[] = {
      {"QQ", "A"},     {"QQ==", "A"}, {"QQ==QQ", "A"},  // stops at the first "="
      {"QQ Q", ""},    {"Q", ""},     {"QQ\nQQ", ""},   // outside the alphabet, or no whole byte
      {"QUJD", "ABC"}, {"QUJ", "AB"}, {std::string("QQ\0QQ", 5), "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
}
