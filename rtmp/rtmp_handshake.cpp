#include "rtmp/rtmp_handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <cstring>

#include "runtime/byte_order.h"

// The well-known keys of the digest handshake: every client that checks the server's digest
// (ffmpeg among them) computes with exactly these bytes, so they are protocol constants, not
// secrets. Text part first, then the 32 bytes both keys share.
const uint8_t kRtmpServerKey[68] = {
    'G',  'e',  'n',  'u',  'i',  'n',  'e',  ' ',  'A',  'd',  'o',  'b',  'e',  ' ',
    'F',  'l',  'a',  's',  'h',  ' ',  'M',  'e',  'd',  'i',  'a',  ' ',  'S',  'e',
    'r',  'v',  'e',  'r',  ' ',  '0',  '0',  '1',  0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68,
    0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D,
    0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

const uint8_t kRtmpClientKey[62] = {
    'G',  'e',  'n',  'u',  'i',  'n',  'e',  ' ',  'A',  'd',  'o',  'b',  'e',  ' ',  'F',  'l',
    'a',  's',  'h',  ' ',  'P',  'l',  'a',  'y',  'e',  'r',  ' ',  '0',  '0',  '1',  0xF0, 0xEE,
    0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0, 0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC,
    0x5D, 0x2D, 0x29, 0x80, 0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

namespace {

// The random part of our blocks is printable text; clients only need it unpredictable enough not
// to collide with their own.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrs";
static_assert(sizeof(kAlphabet) - 1 == 45, "45 characters");

// Digest block starts of the two schemas, and the span the digest offset is taken modulo.
constexpr size_t kSchemaBlock[2] = {772, 8};
constexpr size_t kDigestSpan = 728;
// Bytes hashed: the block without its digest.
constexpr size_t kHashedSize = kHandshakeSize - kHandshakeDigestSize;

// The HMAC of `block` with the 32 digest bytes at `pos` left out.
std::string digest_without(const uint8_t* block, size_t pos, const uint8_t* key, size_t key_len) {
  uint8_t joined[kHashedSize];
  memcpy(joined, block, pos);
  memcpy(joined + pos, block + pos + kHandshakeDigestSize,
         kHandshakeSize - pos - kHandshakeDigestSize);
  return hmac_sha256(key, key_len, joined, sizeof(joined));
}

}  // namespace

RtmpHandshake::RtmpHandshake(uint32_t time, const uint8_t* random) {
  write_be32(block, time);
  memset(block + 4, 0, 4);
  if (random != nullptr) {
    memcpy(block + 8, random, kHandshakeSize - 8);
  } else {
    random_generate(block + 8, static_cast<int>(kHandshakeSize - 8));
  }
}

int random_generate(uint8_t* buf, int len) {
  for (int i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(kAlphabet[rand() % 45]);
  return len;
}

std::string hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (HMAC(EVP_sha256(), key, static_cast<int>(key_len), data, data_len, out, &out_len) ==
      nullptr) {
    return std::string();
  }
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

size_t handshake_digest_offset(const uint8_t* c1, int schema) {
  const size_t base = kSchemaBlock[schema == 0 ? 0 : 1];
  const size_t sum = size_t(c1[base]) + c1[base + 1] + c1[base + 2] + c1[base + 3];
  return base + sum % kDigestSpan + 4;
}

std::string get_C1_digest(const uint8_t* c1, int schema, size_t* pos) {
  const size_t at = handshake_digest_offset(c1, schema);
  if (pos != nullptr) *pos = at;
  return std::string(reinterpret_cast<const char*>(c1 + at), kHandshakeDigestSize);
}

bool check_C1_Digest(const uint8_t* c1, size_t pos) {
  const std::string want = digest_without(c1, pos, kRtmpClientKey, kClientKeyTextLen);
  return want.size() == kHandshakeDigestSize &&
         memcmp(want.data(), c1 + pos, kHandshakeDigestSize) == 0;
}

void send_complex_S0S1S2(int schema, const std::string& client_digest, std::string& s1,
                         std::string& s2) {
  RtmpHandshake S1(0);
  static const uint8_t kVersion[4] = {0x04, 0x05, 0x00, 0x01};
  memcpy(S1.block + 4, kVersion, 4);
  const size_t pos = handshake_digest_offset(S1.block, schema);
  const std::string d1 = digest_without(S1.block, pos, kRtmpServerKey, kServerKeyTextLen);
  memcpy(S1.block + pos, d1.data(), kHandshakeDigestSize);
  s1.assign(reinterpret_cast<const char*>(S1.block), kHandshakeSize);

  const std::string key =
      hmac_sha256(kRtmpServerKey, sizeof(kRtmpServerKey),
                  reinterpret_cast<const uint8_t*>(client_digest.data()), client_digest.size());
  uint8_t S2[kHandshakeSize];
  random_generate(S2, static_cast<int>(kHandshakeSize));
  const std::string d2 =
      hmac_sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(), S2, kHashedSize);
  memcpy(S2 + kHashedSize, d2.data(), kHandshakeDigestSize);
  s2.assign(reinterpret_cast<const char*>(S2), kHandshakeSize);
}

HandshakeForm handshake_answer(const uint8_t* c1, std::string& s1, std::string& s2,
                               std::string* why) {
  const bool versioned = c1[4] != 0 || c1[5] != 0 || c1[6] != 0 || c1[7] != 0;
  if (versioned) {
    for (int schema = 0; schema < 2; ++schema) {
      size_t pos = 0;
      const std::string digest = get_C1_digest(c1, schema, &pos);
      if (check_C1_Digest(c1, pos)) {
        send_complex_S0S1S2(schema, digest, s1, s2);
        return schema == 0 ? HandshakeForm::kDigest0 : HandshakeForm::kDigest1;
      }
    }
    if (why != nullptr) *why = "digest mismatched";
  }
  // Simple form: our block with a version-like first byte, and the client's C1 echoed as S2.
  RtmpHandshake S1(0);
  memset(S1.block, 0, 8);
  S1.block[0] = 0x03;
  s1.assign(reinterpret_cast<const char*>(S1.block), kHandshakeSize);
  s2.assign(reinterpret_cast<const char*>(c1), kHandshakeSize);
  return HandshakeForm::kSimple;
}
