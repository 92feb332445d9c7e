#include "rtp/h264_payload.h"

#include <algorithm>

#include "media/nal_units.h"
#include "rtp/rtp_access_unit.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"

namespace Brennavoltique {

int h264_payload(const uint8_t* unit, size_t size, const rtp_stamp& stamp, uint16_t& seq, bool last,
                 const rtp_packet_sink& send) {
  if (size < 1 || unit == nullptr) return -1;
  // FU-A: the FU indicator keeps the unit's F and NRI with type 28; the FU header has S, E, R 0
  // and the unit's type.
  const uint8_t nal = unit[0];
  const uint8_t head[2] = {h264_nal_header_of_type(nal, kH264FuA), nal_type(CODEC_H264, nal)};
  rtp_payload_unit(unit, size, stamp, seq, last, head, sizeof head, 1, send);
  return 0;
}

int h264_payload_sets(const std::string& sps, const std::string& pps, const rtp_stamp& stamp,
                      uint16_t& seq, const rtp_packet_sink& send) {
  const std::string* sets[2];
  int count = 0;
  if (!sps.empty()) sets[count++] = &sps;
  if (!pps.empty()) sets[count++] = &pps;
  if (count == 0) return -1;
  // STAP-A: F 0, NRI the highest of the sets (3 for parameter sets in practice), type 24.
  uint8_t nri = 0;
  for (int i = 0; i < count; ++i)
    nri = std::max<uint8_t>(nri, h264_nal_ref_idc(static_cast<uint8_t>((*sets[i])[0])));
  const uint8_t head[1] = {static_cast<uint8_t>(nri | kH264StapA)};
  rtp_payload_sets(sets, count, head, sizeof head, stamp, seq, h264_payload, send);
  return 0;
}

}  // namespace Brennavoltique

// ---- the packet forms as the access-unit assembler reads them

void RtpAccessUnit::add_h264(const uint8_t* pl, size_t n, uint16_t seq) {
  if (n == 0) {
    diag_gated(log_, "rtp(h264, seq: %d) empty payload", seq);
    return;
  }
  const uint8_t type = nal_type(CODEC_H264, pl[0]);
  if (type >= 1 && type < kH264StapA) {
    put_unit(pl, n);
  } else if (type == kH264StapA) {
    // Aggregation: units behind 16-bit sizes, none of them empty, none an aggregation or
    // fragment itself.
    const bool whole = walk_length_prefixed(pl + 1, n - 1, 2,
                                            [&](const uint8_t* unit, size_t size, const uint8_t*) {
                                              if (size == 0) return false;
                                              const uint8_t inner = nal_type(CODEC_H264, unit[0]);
                                              if (inner == 0 || inner >= kH264StapA) {
                                                diag_gated(log_, "skiped rtp fu type(%d)", inner);
                                                return true;
                                              }
                                              put_unit(unit, size);
                                              return true;
                                            });
    if (!whole) {
      diag_gated(log_, "rtp(h264, seq: %d) bad fu_stap_a (nalu size too big)", seq);
      diag_gated(log_, "oh !!!!!!!!");
    }
  } else if (type == kH264FuA) {
    add_fragment(pl, n, seq, 1);
  } else {
    diag_gated(log_, "rtp(h264) no supported fu type(%d).", type);
  }
}
