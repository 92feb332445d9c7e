#pragma once
// The RTP port pool: even ports P in [min, max] whose RTCP port P + 1 is in the range too, each
// handed out at most once at a time (the RTSP side binds RTCP on port + 1). The port is drawn at
// random, so that nobody can guess the port of the next stream and send into it, and one client
// address holds at most a set number of pairs at once, so that one client cannot take the whole
// pool. No lock and no coroutine inside: RTMPManager holds its port lock around every call.
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>

class RtpPortPool {
 public:
  RtpPortPool();

  // A free port of the range for `client` (an IPv4 address, network order), or 0 when none is
  // free or the client already holds `per_client` ports (0: no cap). `min`/`max` are read at every
  // call, so the pool follows the settings as they stand.
  uint16_t get(uint16_t min, uint16_t max, uint32_t client = 0, size_t per_client = 0);
  // Gives a port back; one not handed out is ignored.
  void put(uint16_t port);
  size_t in_use() const { return owner_.size(); }
  // Whether `port` is the RTP or the RTCP port of a pair handed out.
  bool handed_out(uint16_t port) const {
    return owner_.count(port) != 0 || (port % 2 == 1 && owner_.count(port - 1) != 0);
  }
  size_t held_by(uint32_t client) const;

 private:
  std::mt19937 rng_;
  std::unordered_map<uint16_t, uint32_t> owner_;     // port -> client
  std::unordered_map<uint32_t, size_t> per_client_;  // client -> ports held
};
