#pragma once
// Hand-made RTP packets for the tests of the RTP library and of the RTSP side above it, and what
// the round-trip tests of the payload formats share: the packets a payloader sends, checked on
// their way back as a receiver checks them, and the units of an access unit.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/nal_units.h"
#include "rtp/rtp_access_unit.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_payloader.h"
#include "unit/media/codec_test_support.h"

namespace rtptest {

using codec_test::bytes;
using codec_test::hex;

// One hand-made RTP packet.
struct Rtp {
  uint8_t pt = 96;
  uint16_t seq = 0;
  uint32_t ts = 0;
  std::string payload;
  uint32_t ssrc = 0x11223344;
  bool marker = false;
  int csrc = 0;      // CSRC entries
  int pad = 0;       // padding bytes (the count byte included); -1 sets P with a bad count
  bool ext = false;  // sets X
  int version = 2;

  std::string build() const {
    std::string p;
    p.push_back(
        static_cast<char>((version << 6) | (pad ? 0x20 : 0) | (ext ? 0x10 : 0) | (csrc & 15)));
    p.push_back(static_cast<char>((marker ? 0x80 : 0) | (pt & 0x7F)));
    p.push_back(static_cast<char>(seq >> 8));
    p.push_back(static_cast<char>(seq));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(ssrc >> s));
    for (int i = 0; i < csrc; ++i) p += bytes({0xC0, 0, 0, i});
    p += payload;
    if (pad > 0) {
      p.append(static_cast<size_t>(pad - 1), '\0');
      p.push_back(static_cast<char>(pad));
    } else if (pad < 0) {
      p.push_back(static_cast<char>(200));
    }
    return p;
  }
};

// The packets a payloader sends, each checked as a receiver checks it.
struct Sent {
  std::vector<std::string> packets;
  std::vector<Brennavoltique::rtp_header_view> headers;
  Brennavoltique::rtp_packet_sink sink() {
    return [this](Brennavoltique::rtp_data& p) {
      packets.emplace_back(reinterpret_cast<const char*>(p.data), p.length);
      Brennavoltique::rtp_header_view h;
      EXPECT_EQ(Brennavoltique::rtp_check_packet(p.data, p.length, &h),
                Brennavoltique::RtpCheck::ok);
      headers.push_back(h);
    };
  }
  const uint8_t* payload(size_t i) const {
    return reinterpret_cast<const uint8_t*>(packets[i].data()) + headers[i].payload_offset;
  }
  // Every packet within the payload limit, consecutive sequence numbers from `first`, and the
  // marker on the last packet alone when `marked` (on none otherwise).
  void expect_well_formed(uint16_t first, bool marked) const {
    for (size_t i = 0; i < packets.size(); ++i) {
      EXPECT_LE(headers[i].payload_size, static_cast<size_t>(Brennavoltique::rtp_max_size())) << i;
      EXPECT_EQ(headers[i].seq, static_cast<uint16_t>(first + i)) << i;
      EXPECT_EQ(headers[i].marker, marked && i + 1 == packets.size() ? 1 : 0) << i;
    }
  }
};

// A NAL unit of `size` bytes behind the given header bytes, its body random but fixed by `seed`.
inline std::string nal(std::initializer_list<int> header, size_t size, unsigned seed = 1) {
  std::string u = bytes(header);
  std::mt19937 rng(seed);
  while (u.size() < size) u.push_back(static_cast<char>(rng()));
  u.resize(size);
  return u;
}

// The units of an access unit, walked by their 4-byte lengths.
inline std::vector<std::string> units_of(const std::string& frame) {
  std::vector<std::string> out;
  const bool exact =
      walk_length_prefixed(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), 4,
                           [&](const uint8_t* u, size_t n, const uint8_t*) {
                             out.emplace_back(reinterpret_cast<const char*>(u), n);
                             return true;
                           });
  EXPECT_TRUE(exact || frame.empty());
  return out;
}

// Sets the payload limit of the process for one test, and puts the default back.
class PayloadLimit {
 public:
  explicit PayloadLimit(int limit) { Brennavoltique::set_rtp_max_size(limit); }
  ~PayloadLimit() { Brennavoltique::set_rtp_max_size(Brennavoltique::kRtpDefaultPayload); }
};

// One picture through a codec's video payloader and back through `assembler`: its parameter
// sets first through `send_sets` when there are any (a key picture), then each unit through
// `send_unit`, the last one marked. Checks the packets (`packets` of them, well formed, stamped as
// asked, the sequence number advanced by as many) and that the same units come back, the sets in
// front; `au` is what came back, for the checks a codec adds.
using SetsPayloader = std::function<int(const Brennavoltique::rtp_stamp&, uint16_t&,
                                        const Brennavoltique::rtp_packet_sink&)>;
inline void expect_video_round_trip(RtpAccessUnit& assembler, const std::vector<std::string>& sets,
                                    const SetsPayloader& send_sets,
                                    Brennavoltique::rtp_unit_payloader send_unit,
                                    const std::vector<std::string>& picture,
                                    const Brennavoltique::rtp_stamp& stamp, uint16_t first_seq,
                                    size_t packets, VideoAccessUnit& au) {
  Sent sent;
  uint16_t seq = first_seq;
  const bool key = !sets.empty();
  if (key) {
    ASSERT_EQ(send_sets(stamp, seq, sent.sink()), 0);
  }
  for (size_t i = 0; i < picture.size(); ++i)
    ASSERT_EQ(send_unit(reinterpret_cast<const uint8_t*>(picture[i].data()), picture[i].size(),
                        stamp, seq, i + 1 == picture.size(), sent.sink()),
              0);
  EXPECT_EQ(sent.packets.size(), packets);
  EXPECT_EQ(seq, static_cast<uint16_t>(first_seq + packets));
  sent.expect_well_formed(first_seq, true);
  for (const Brennavoltique::rtp_header_view& h : sent.headers) {
    EXPECT_EQ(h.payload_type, stamp.payload_type);
    EXPECT_EQ(h.timestamp, stamp.timestamp);
    EXPECT_EQ(h.ssrc, stamp.ssrc);
  }
  assembler.begin();
  for (size_t i = 0; i < sent.packets.size(); ++i)
    assembler.add(sent.payload(i), sent.headers[i].payload_size, sent.headers[i].seq);
  ASSERT_TRUE(assembler.finish(au));
  std::vector<std::string> want = sets;  // a key picture carries its sets in front
  want.insert(want.end(), picture.begin(), picture.end());
  EXPECT_EQ(units_of(au.frame), want);
  EXPECT_EQ(au.key, key);
  EXPECT_EQ(au.units, picture.size());
}

}  // namespace rtptest
