#include "rtp/h265_payload.h"

#include "media/nal_units.h"
#include "rtp/rtp_access_unit.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"

namespace Brennavoltique {

int h265_payload(const uint8_t* unit, size_t size, const rtp_stamp& stamp, uint16_t& seq, bool last,
                 const rtp_packet_sink& send) {
  if (size < 1 || unit == nullptr) return -1;
  if (size <= static_cast<size_t>(rtp_max_size())) {
    rtp_payload_unit(unit, size, stamp, seq, last, nullptr, 0, 0, send);
    return 0;
  }
  // FU: the payload header keeps the unit's F bit, LayerId and TID with type 49; the FU header
  // has S, E and the unit's type.
  const uint8_t h0 = unit[0];
  const uint8_t head[3] = {static_cast<uint8_t>((h0 & 0x81) | (kH265Fu << 1)), unit[1],
                           nal_type(CODEC_H265, h0)};
  rtp_payload_unit(unit, size, stamp, seq, last, head, sizeof head, 2, send);
  return 0;
}

int h265_payload_sets(const std::string& vps, const std::string& sps, const std::string& pps,
                      const rtp_stamp& stamp, uint16_t& seq, const rtp_packet_sink& send) {
  if (vps.empty()) return -1;
  const std::string* sets[3];
  int count = 0;
  sets[count++] = &vps;
  if (!sps.empty()) sets[count++] = &sps;
  if (!pps.empty()) sets[count++] = &pps;
  // AP: type 48, LayerId 0, TID 1.
  const uint8_t head[2] = {static_cast<uint8_t>(kH265Ap << 1), 0x01};
  rtp_payload_sets(sets, count, head, sizeof head, stamp, seq, h265_payload, send);
  return 0;
}

}  // namespace Brennavoltique

// ---- the packet forms as the access-unit assembler reads them

void RtpAccessUnit::add_h265(const uint8_t* pl, size_t n, uint16_t seq) {
  if (n < 2) {
    diag_gated(log_, "rtp(h265, seq: %d) payload too short(%zu)", seq, n);
    return;
  }
  const uint8_t type = nal_type(CODEC_H265, pl[0]);
  if (type == kH265Ap) {
    // Aggregation packet: 16-bit sizes, each unit at least its two-byte header.
    const bool whole = walk_length_prefixed(
        pl + 2, n - 2, 2, [&](const uint8_t* unit, size_t size, const uint8_t*) {
          if (size < 2) return false;
          const uint8_t inner = nal_type(CODEC_H265, unit[0]);
          if (inner >= kH265Ap) {
            diag_gated(log_, "naltype : %d, tid : %d", inner, unit[1] & 7);
            return true;
          }
          put_unit(unit, size);
          return true;
        });
    if (!whole)
      diag_gated(log_, "rtp(h265, seq: %d) bad aggregation packet (nalu size too big)", seq);
  } else if (type == kH265Fu) {
    add_fragment(pl, n, seq, 2);
  } else if (type < kH265Ap) {
    put_unit(pl, n);
  }
  // PACI (50) and the unspecified types carry nothing for a decoder.
}
