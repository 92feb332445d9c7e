#include "unused/rtp_units.h"

namespace Brennavoltique {

int units_to_rtp(RTMP2Rtp& packer, uint16_t payload_type, uint32_t ts, const param_sets& sets,
                 const std::vector<nal_span>& units, send_rtp_data& sub, const rtp_sender& send) {
  int packets = 0;
  const rtp_sender counting = [&](send_rtp_data* s, rtp_data* p) {
    ++packets;
    return send(s, p);
  };
  // A player decodes only from parameter sets it has: the first picture it gets is preceded by
  // them, and so is the first picture after the stream changed them.
  if (!sets.sps.empty() && (sub.sps != sets.sps || sub.pps != sets.pps || sub.vps != sets.vps)) {
    sub.vps = sets.h265 ? sets.vps : std::string();
    sub.sps = sets.sps;
    sub.pps = sets.pps;
    packer.to_sps(payload_type, ts, sub, counting);
  }
  for (size_t i = 0; i < units.size(); ++i) {
    sub.payload = units[i].data;
    sub.length = units[i].size;
    const bool last = i + 1 == units.size();
    if (sets.h265)
      packer.to_h265(payload_type, ts, sub, counting, last);
    else
      packer.to_h264(payload_type, ts, sub, counting, last);
  }
  sub.payload = nullptr;
  sub.length = 0;
  return packets;
}

}  // namespace Brennavoltique
