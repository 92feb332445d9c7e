#pragma once
// The server side of the RTMP handshake as a byte codec: given C1, build S1 and S2 in the simple
// form or in the digest form with HMAC-SHA256 that Flash-era clients and ffmpeg expect (ffmpeg
// checks the server's digest). No sockets here; the connection sends what these functions produce.
#include <cstddef>
#include <cstdint>
#include <string>

// Size of C1, C2, S1 and S2.
constexpr size_t kHandshakeSize = 1536;
// Size of an HMAC-SHA256 digest.
constexpr size_t kHandshakeDigestSize = 32;
// The only version we speak in C0/S0 (plain RTMP; 6 would ask for encryption).
constexpr uint8_t kHandshakeVersion = 3;

// The keys of the digest handshake. The server key's first 36 bytes key the S1 digest, all 68 the
// derivation of the S2 key; the client key's first 30 bytes key the check of C1's digest.
extern const uint8_t kRtmpServerKey[68];
extern const uint8_t kRtmpClientKey[62];
constexpr size_t kServerKeyTextLen = 36;
constexpr size_t kClientKeyTextLen = 30;

// One 1536-byte handshake block: time (big-endian), four zero bytes, 1528 random bytes (from
// `random` when given, else drawn from the random alphabet).
struct RtmpHandshake {
  uint8_t block[kHandshakeSize];
  explicit RtmpHandshake(uint32_t time, const uint8_t* random = nullptr);
};

// Fills `len` bytes with characters of a fixed 45-character printable alphabet. Returns len.
int random_generate(uint8_t* buf, int len);

// HMAC-SHA256 of `data` keyed with `key`; the 32 output bytes.
std::string hmac_sha256(const uint8_t* key, size_t key_len, const uint8_t* data, size_t data_len);

// Where the digest of a 1536-byte block lies for schema 0 (digest block at 772) or schema 1 (at 8):
// (sum of the block's first 4 bytes) mod 728 + 4 from the block's start.
size_t handshake_digest_offset(const uint8_t* c1, int schema);
// The 32-byte digest of `c1` for `schema`, and its position.
std::string get_C1_digest(const uint8_t* c1, int schema, size_t* pos = nullptr);
// True when the digest at `pos` is the HMAC (client key) of the other 1504 bytes of c1.
bool check_C1_Digest(const uint8_t* c1, size_t pos);
// Builds S1 and S2 of the digest form for a C1 that matched `schema`, whose digest is
// `client_digest` (32 bytes).
void send_complex_S0S1S2(int schema, const std::string& client_digest, std::string& s1,
                         std::string& s2);

// The server's answer to C1.
enum class HandshakeForm { kSimple, kDigest0, kDigest1 };
// Builds S1 and S2 for `c1` (kHandshakeSize bytes): the digest form when C1 carries a version and a
// digest that checks under schema 0 or 1, else the simple form (S1 = 03 00.. + random, S2 = C1).
// `why` gets the reason a digest C1 fell back to the simple form.
HandshakeForm handshake_answer(const uint8_t* c1, std::string& s1, std::string& s2,
                               std::string* why = nullptr);
