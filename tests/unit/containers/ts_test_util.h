#pragma once
// Test side of the TS writer: a packet sink that checks the borrowing rules of the callbacks, and a
// plain reader of TS packets, PSI sections and PES headers written from the standard's field
// tables (not from the writer), so the two can check each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "containers/mpeg_ts.h"

namespace ts_test {

// Collects every packet; counts how buffers are lent and given back.
struct Sink {
  uint8_t slot[kMpegTsPacketSize + 16];
  std::vector<std::string> packets;
  int outstanding = 0;  // allocs not yet freed
  int max_outstanding = 0;
  int bad_sizes = 0;       // allocs for another size than one packet
  int fail_alloc_at = -1;  // alloc number that returns null
  int fail_write_at = -1;  // write number that fails
  int allocs = 0;

  static void* alloc(void* param, size_t bytes) {
    Sink* s = static_cast<Sink*>(param);
    if (bytes != kMpegTsPacketSize) ++s->bad_sizes;
    if (s->allocs++ == s->fail_alloc_at) return nullptr;
    ++s->outstanding;
    if (s->outstanding > s->max_outstanding) s->max_outstanding = s->outstanding;
    std::memset(s->slot, 0xA5, sizeof s->slot);
    return s->slot;
  }
  static void free(void* param, void* packet) {
    Sink* s = static_cast<Sink*>(param);
    EXPECT_EQ(packet, s->slot);
    --s->outstanding;
  }
  static int write(void* param, const void* packet, size_t bytes) {
    Sink* s = static_cast<Sink*>(param);
    if (int(s->packets.size()) == s->fail_write_at) return 77;
    EXPECT_EQ(bytes, kMpegTsPacketSize);
    s->packets.emplace_back(static_cast<const char*>(packet), bytes);
    return 0;
  }
  static const mpeg_ts_callbacks* table() {
    static const mpeg_ts_callbacks t = {&Sink::alloc, &Sink::free, &Sink::write};
    return &t;
  }
  std::string all() const {
    std::string out;
    for (const auto& p : packets) out += p;
    return out;
  }
};

// Reference CRC-32 of PSI sections, bit by bit.
inline uint32_t crc32_mpeg(const uint8_t* d, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    for (int b = 7; b >= 0; --b) {
      const bool bit = ((crc >> 31) & 1) != (((d[i] >> b) & 1) != 0);
      crc <<= 1;
      if (bit) crc ^= 0x04C11DB7;
    }
  }
  return crc;
}

struct Packet {
  bool ok = false;
  bool pusi = false;
  int pid = -1;
  int afc = 0;  // adaptation_field_control
  int cc = 0;
  int af_length = -1;  // -1: no adaptation field
  uint8_t af_flags = 0;
  bool has_pcr = false;
  uint64_t pcr_base = 0;
  int pcr_ext = 0;
  std::string stuffing;  // bytes after the flag/PCR fields inside the adaptation field
  std::string payload;
};

inline Packet parse_packet(const std::string& s) {
  Packet p;
  if (s.size() != 188 || uint8_t(s[0]) != 0x47) return p;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(s.data());
  p.pusi = (b[1] & 0x40) != 0;
  p.pid = ((b[1] & 0x1F) << 8) | b[2];
  p.afc = (b[3] >> 4) & 3;
  p.cc = b[3] & 0x0F;
  size_t o = 4;
  if (p.afc & 2) {
    p.af_length = b[4];
    o = 5;
    size_t end = 5 + size_t(p.af_length);
    if (end > 188) return p;
    if (p.af_length > 0) {
      p.af_flags = b[o++];
      if (p.af_flags & 0x10) {
        p.has_pcr = true;
        p.pcr_base = (uint64_t(b[o]) << 25) | (uint64_t(b[o + 1]) << 17) |
                     (uint64_t(b[o + 2]) << 9) | (uint64_t(b[o + 3]) << 1) | (b[o + 4] >> 7);
        p.pcr_ext = ((b[o + 4] & 1) << 8) | b[o + 5];
        o += 6;
      }
      p.stuffing = s.substr(o, end - o);
    }
    o = end;
  }
  if (p.afc & 1) p.payload = s.substr(o);
  p.ok = true;
  return p;
}

inline uint64_t read_timestamp(const uint8_t* p) {
  return (uint64_t((p[0] >> 1) & 7) << 30) | (uint64_t(p[1]) << 22) | (uint64_t(p[2] >> 1) << 15) |
         (uint64_t(p[3]) << 7) | (p[4] >> 1);
}

struct Pes {
  int pid = -1;
  int stream_id = -1;
  int length_field = -1;
  int pts_dts_flags = 0;
  uint64_t pts = 0, dts = 0;
  uint8_t pts_prefix = 0, dts_prefix = 0;
  bool random_access = false;
  bool has_pcr = false;
  uint64_t pcr = 0;
  std::string payload;  // elementary stream bytes
};

// PES packets per PID, in order (PSI PIDs 0 and 0x1000 are left out).
inline std::vector<Pes> collect_pes(const std::vector<std::string>& packets) {
  std::vector<Pes> out;
  std::map<int, std::string> open;  // pid -> PES bytes so far
  std::map<int, Pes> marks;
  auto finish = [&](int pid) {
    auto it = open.find(pid);
    if (it == open.end() || it->second.size() < 9) return;
    const std::string& d = it->second;
    const uint8_t* b = reinterpret_cast<const uint8_t*>(d.data());
    Pes pes = marks[pid];
    pes.pid = pid;
    pes.stream_id = b[3];
    pes.length_field = (b[4] << 8) | b[5];
    pes.pts_dts_flags = b[7] >> 6;
    const size_t hl = b[8];
    if (pes.pts_dts_flags & 2) {
      pes.pts = read_timestamp(b + 9);
      pes.pts_prefix = b[9] >> 4;
    }
    if (pes.pts_dts_flags == 3) {
      pes.dts = read_timestamp(b + 14);
      pes.dts_prefix = b[14] >> 4;
    } else {
      pes.dts = pes.pts;
    }
    pes.payload = d.substr(9 + hl);
    out.push_back(pes);
    open.erase(it);
  };
  for (const auto& s : packets) {
    Packet p = parse_packet(s);
    if (!p.ok || p.pid == 0 || p.pid == 0x1000) continue;
    if (p.pusi) {
      finish(p.pid);
      open[p.pid] = std::string();
      Pes m;
      m.random_access = (p.af_flags & 0x40) != 0;
      m.has_pcr = p.has_pcr;
      m.pcr = p.pcr_base;
      marks[p.pid] = m;
    }
    if (open.count(p.pid)) open[p.pid] += p.payload;
  }
  std::vector<int> pids;
  for (auto& kv : open) pids.push_back(kv.first);
  for (int pid : pids) finish(pid);
  return out;
}

}  // namespace ts_test
