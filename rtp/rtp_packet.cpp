#include "rtp/rtp_packet.h"

#include "runtime/byte_order.h"

namespace Brennavoltique {

RtpCheck rtp_check_packet(const uint8_t* data, size_t length, rtp_header_view* view) {
  if (!data || length < kRtpHeaderSize) return RtpCheck::too_short;
  if (length > kRtpMaxPacket) return RtpCheck::too_long;
  if ((data[0] >> 6) != kRtpVersion) return RtpCheck::bad_version;
  const size_t csrc = data[0] & 0x0F;
  size_t offset = kRtpHeaderSize + 4 * csrc;
  if (length < offset) return RtpCheck::too_short;
  if (data[0] & 0x10) {
    // A header extension (one profile word, a length in words, then the words; RFC 3550 5.3.1,
    // RFC 8285 one- and two-byte forms alike) carries nothing the media needs: skipped whole.
    if (length < offset + 4) return RtpCheck::extension;
    const size_t words = read_be16(data + offset + 2);
    offset += 4 + 4 * words;
    if (length < offset) return RtpCheck::extension;
  }
  size_t payload = length - offset;
  if (data[0] & 0x20) {
    // The last byte counts the padding bytes, itself included.
    const size_t pad = data[length - 1];
    if (pad == 0 || pad > payload) return RtpCheck::bad_padding;
    payload -= pad;
  }
  if (view) {
    view->payload_type = data[1] & 0x7F;
    view->marker = data[1] >> 7;
    view->csrc_count = static_cast<uint8_t>(csrc);
    view->seq = read_be16(data + 2);
    view->timestamp = read_be32(data + 4);
    view->ssrc = read_be32(data + 8);
    view->payload_offset = offset;
    view->payload_size = payload;
  }
  return RtpCheck::ok;
}

const char* rtp_check_text(RtpCheck check) {
  switch (check) {
    case RtpCheck::ok:
      return "ok";
    case RtpCheck::too_short:
      return "too short";
    case RtpCheck::too_long:
      return "too long";
    case RtpCheck::bad_version:
      return "not version 2";
    case RtpCheck::extension:
      return "header extension";
    case RtpCheck::bad_padding:
      return "bad padding";
  }
  return "?";
}

}  // namespace Brennavoltique
