/*
 * Hands out even RTP ports from the configured range, starting the search at a random point. It
 * records each port's client in owner_ and keeps a per-client count in per_client_. put removes a
 * port from both maps.
 */
#include "hub/rtp_port_pool.h"

#include <openssl/rand.h>

#include "config/settings_table.h"

RtpPortPool::RtpPortPool() {
  uint32_t seed = 0;
  // Seeds from OpenSSL's random bytes, and falls back to std::random_device when RAND_bytes does
  // not report success.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed) != 1)
    seed = std::random_device()();
  rng_.seed(seed);
}

size_t RtpPortPool::held_by(uint32_t client) const {
  const auto it = per_client_.find(client);
  return it == per_client_.end() ? 0 : it->second;
}

uint16_t RtpPortPool::get(uint16_t min, uint16_t max, uint32_t client, size_t per_client) {
  if (!rtp_range_usable(min, max)) return 0;  // 0 means "no port" to the RTSP side
  const uint32_t first = first_rtp_port(min);
  // Counts the even ports whose RTCP port also fits. With first 10000 and max 10009,
  // (10009-10000-1)/2+1 = 5 ports, 10000 to 10008. With max 10008 it is 4, because the RTCP port
  // 10009 of 10008 would fall outside.
  const uint32_t count = (static_cast<uint32_t>(max) - first - 1) / 2 + 1;
  if (owner_.size() >= count) return 0;
  if (per_client != 0 && held_by(client) >= per_client) return 0;
  // A random start, then the next free one: one call walks the range at most once.
  const uint32_t start = std::uniform_int_distribution<uint32_t>(0, count - 1)(rng_);
  for (uint32_t i = 0; i < count; ++i) {
    const uint16_t port = static_cast<uint16_t>(first + 2 * ((start + i) % count));
    if (owner_.emplace(port, client).second) {
      ++per_client_[client];
      return port;
    }
  }
  return 0;
}

void RtpPortPool::put(uint16_t port) {
  const auto it = owner_.find(port);
  if (it == owner_.end()) return;
  const auto held = per_client_.find(it->second);
  // A count that reaches zero is erased, so held_by answers 0 and the map keeps only clients that
  // hold ports.
  if (held != per_client_.end() && --held->second == 0) per_client_.erase(held);
  owner_.erase(it);
}
