// Server side of the RTMP handshake: C0 and C1 as a client sends them (input shorter than C0 + C1
// is padded with zeros). The answer must be what a client accepts: S1 and S2 of full size; in the
// digest form an S1 digest made with the server key where the schema puts it and an S2 signed with
// the key derived from C1's digest; in the simple form C1 echoed as S2.
//
// Calls: handshake_answer, get_C1_digest, check_C1_Digest, handshake_digest_offset, hmac_sha256.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rtmp/rtmp_handshake.h"

namespace {

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The HMAC-SHA256 of a block with the 32 bytes at `pos` left out.
std::string digest_without(const uint8_t* block, size_t pos, const uint8_t* key, size_t key_len) {
  std::string joined(reinterpret_cast<const char*>(block), pos);
  joined.append(reinterpret_cast<const char*>(block) + pos + kHandshakeDigestSize,
                kHandshakeSize - pos - kHandshakeDigestSize);
  return hmac_sha256(key, key_len, bytes(joined), joined.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || data[0] != kHandshakeVersion) return 0;  // any other C0 closes at once
  uint8_t c1[kHandshakeSize] = {};
  memcpy(c1, data + 1, size - 1 < kHandshakeSize ? size - 1 : kHandshakeSize);

  std::string s1, s2, why;
  const HandshakeForm form = handshake_answer(c1, s1, s2, &why);
  if (s1.size() != kHandshakeSize || s2.size() != kHandshakeSize) abort();
  if (form == HandshakeForm::kSimple) {
    if (memcmp(s2.data(), c1, kHandshakeSize) != 0) abort();
    return 0;
  }

  const int schema = form == HandshakeForm::kDigest0 ? 0 : 1;
  size_t c1_pos = 0;
  const std::string c1_digest = get_C1_digest(c1, schema, &c1_pos);
  if (c1_pos + kHandshakeDigestSize > kHandshakeSize || !check_C1_Digest(c1, c1_pos)) abort();

  // As the client checks S1: its digest, where the same schema puts it in S1.
  const size_t s1_pos = handshake_digest_offset(bytes(s1), schema);
  if (s1_pos + kHandshakeDigestSize > kHandshakeSize) abort();
  const std::string s1_digest =
      digest_without(bytes(s1), s1_pos, kRtmpServerKey, kServerKeyTextLen);
  if (s1_digest.compare(0, kHandshakeDigestSize, s1, s1_pos, kHandshakeDigestSize) != 0) abort();

  // ... and S2: signed over its first 1504 bytes with HMAC(server key, C1's digest).
  const std::string key =
      hmac_sha256(kRtmpServerKey, sizeof(kRtmpServerKey), bytes(c1_digest), c1_digest.size());
  const size_t signed_len = kHandshakeSize - kHandshakeDigestSize;
  const std::string s2_digest = hmac_sha256(bytes(key), key.size(), bytes(s2), signed_len);
  if (s2_digest.compare(0, kHandshakeDigestSize, s2, signed_len, kHandshakeDigestSize) != 0)
    abort();
  return 0;
}
