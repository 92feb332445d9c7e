/*
 * Builds session ids as upper-case hexadecimal from random bytes, takes the id out of a Session
 * header, and refuses a request naming a live id that another client address holds.
 */
#include "rtsp/rtsp_session_id.h"

#include <sys/random.h>

#include <cerrno>

bool system_random(uint8_t* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped and
    // retries when a signal interrupts it.
    const ssize_t n = getrandom(bytes + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

bool make_session_id(std::string& id, const random_source& source) {
  id.clear();
  uint8_t bytes[kSessionIdBytes];
  if (!source || !source(bytes, sizeof bytes)) return false;
  static const char kHex[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    // Each byte gives two digits, high nibble first: 0x3A becomes "3A", so eight bytes make
    // sixteen digits.
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 0x0F]);
  }
  return true;
}

std::string named_session(const std::string& header) {
  const std::string id = header.substr(0, header.find(';'));
  size_t b = 0, e = id.size();
  while (b < e && (id[b] == ' ' || id[b] == '\t')) ++b;
  while (e > b && (id[e - 1] == ' ' || id[e - 1] == '\t')) --e;
  return id.substr(b, e - b);
}

bool session_claim_refused(const std::string& named, const std::string& own, uint32_t peer,
                           const session_owner_fn& find) {
  if (named.empty() || named == own || !find) return false;
  uint32_t owner = 0;
  if (!find(named, owner)) return false;
  return owner != peer;
}
