#pragma once
// The RTCP a sender of RTP owes its receivers (RFC 3550): a compound packet of one sender report
// (no report blocks: we receive nothing on a player's session) and a source description with the
// sender's CNAME. The report ties the track's RTP timestamps to a wall-clock (NTP) time, which is
// what lets a player line its tracks up with each other from their first packets on, and what
// RTSP players that sync by it (GStreamer's rtpbin, ffmpeg's RTSP reader) wait for.
//
// Bytes only: no socket, no clock. The caller says what time it is.
#include <cstddef>
#include <cstdint>

namespace Brennavoltique {

// Seconds between the NTP era (1900) and the Unix epoch (1970).
constexpr uint64_t kNtpUnixOffset = 2208988800ull;
// The CNAME every report carries (one sender per stream: the server).
constexpr char kRtcpCname[] = "morvalentix";
// The whole compound: a 28-byte sender report and the source description, padded to 32 bits.
constexpr size_t kSenderReportSize = 28 + 8 + ((sizeof(kRtcpCname) - 1 + 2 + 1 + 3) / 4) * 4;

// A 64-bit NTP timestamp (seconds since 1900 in the high word, the fraction in the low word) of a
// Unix time in microseconds.
uint64_t ntp_of_unix_us(uint64_t unix_us);

struct sender_report {
  uint32_t ssrc = 0;
  uint64_t ntp = 0;       // the wall-clock time of `rtp_time`
  uint32_t rtp_time = 0;  // the track's RTP timestamp of that same instant
  uint32_t packets = 0;   // packets and payload octets sent on the track so far
  uint32_t octets = 0;
};

// Writes the compound into `out` (at least kSenderReportSize bytes) and returns its length.
size_t build_sender_report(const sender_report& sr, uint8_t* out);

}  // namespace Brennavoltique
