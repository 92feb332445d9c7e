#include "rtp/rtcp_sender_report.h"

#include <cstring>

#include "runtime/byte_order.h"

namespace Brennavoltique {

namespace {
constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kSdesCname = 1;
}  // namespace

uint64_t ntp_of_unix_us(uint64_t unix_us) {
  const uint64_t seconds = unix_us / 1000000 + kNtpUnixOffset;
  const uint64_t fraction = ((unix_us % 1000000) << 32) / 1000000;
  return (seconds << 32) | fraction;
}

size_t build_sender_report(const sender_report& sr, uint8_t* out) {
  // Sender report: V=2, no padding, no report blocks; length in 32-bit words minus one.
  out[0] = 0x80;
  out[1] = kRtcpSr;
  out[2] = 0;
  out[3] = 6;
  write_be32(out + 4, sr.ssrc);
  write_be32(out + 8, static_cast<uint32_t>(sr.ntp >> 32));
  write_be32(out + 12, static_cast<uint32_t>(sr.ntp));
  write_be32(out + 16, sr.rtp_time);
  write_be32(out + 20, sr.packets);
  write_be32(out + 24, sr.octets);
  // Source description: one chunk (the SSRC, one CNAME item, a terminating zero item), padded
  // with zeros to a 32-bit boundary.
  uint8_t* d = out + 28;
  const size_t cname = sizeof(kRtcpCname) - 1;
  const size_t chunk = 4 + 2 + cname + 1;
  const size_t padded = (chunk + 3) / 4 * 4;
  const size_t total = 4 + padded;
  d[0] = 0x81;  // one chunk
  d[1] = kRtcpSdes;
  d[2] = 0;
  d[3] = static_cast<uint8_t>(total / 4 - 1);
  write_be32(d + 4, sr.ssrc);
  d[8] = kSdesCname;
  d[9] = static_cast<uint8_t>(cname);
  memcpy(d + 10, kRtcpCname, cname);
  memset(d + 10 + cname, 0, padded - (chunk - 1));
  return 28 + total;
}

}  // namespace Brennavoltique
