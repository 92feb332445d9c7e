#pragma once
// Builds one RTCP packet (RFC 3550: SR, RR, SDES or BYE) from a name/value list, the way a test
// tool or a scripted sender describes it:
//
//   "RR"            the packet type (the first item naming one decides)
//   "ssrc"  = n     sender SSRC (SR, RR)
//   "ntp", "ts", "psent", "osent"   NTP seconds, RTP timestamp, packet and octet count (SR)
//   "p", "count", "len"             override the padding bit, the 5-bit count, the length word
//   (unnamed)       one group from its children: a report block ("ssrc", "fraction", "lost",
//                   "last_seq", "jit", "lsr", "dlsr"), an SDES chunk ("src" and text items
//                   "cname", "name", "email", "phone", "loc", "tool", "note", "priv"), or one BYE
//                   source ("ssrc")
//
// Pure bytes: no socket, no state. The running server sends no RTCP; this is for tools and tests.
#include <cstddef>
#include <cstdint>

namespace Brennavoltique {

struct rtcp_item {
  rtcp_item* next;      // next item of the same list
  rtcp_item* children;  // the members of a group (unnamed item)
  char* name;           // may be null: a group
  uint64_t number;
  char* text;
};

// One item allocated the way rtcp_free_items releases it (malloc, name and text copied; either
// may be null). Null when memory is short.
rtcp_item* rtcp_new_item(const char* name, uint64_t number, const char* text);
// Frees every item of the list, their children, names and texts.
void rtcp_free_items(rtcp_item* list);

// The packet's length in bytes (a multiple of 4); -1 on an invalid name, a text longer than 255
// bytes, more than 31 groups, or when the packet does not fit in `capacity`; 0 with
// "No RTCP payload type" when no item names a packet type, and 0 for APP, which is not built.
int rtcp_build_packet(const rtcp_item* list, uint8_t* out, size_t capacity);

// The NTP fraction word (1/2^32 s) of a number of microseconds below one second.
uint32_t usec2ntp(uint32_t usec);

// RTCP packet types.
constexpr uint8_t kRtcpSr = 200;
constexpr uint8_t kRtcpRr = 201;
constexpr uint8_t kRtcpSdes = 202;
constexpr uint8_t kRtcpBye = 203;
constexpr uint8_t kRtcpApp = 204;
// Seconds from 1900 (NTP epoch) to 1970 (Unix epoch).
constexpr uint32_t kNtpUnixOffset = 2208988800u;

}  // namespace Brennavoltique
