#include "unused/mpeg_ps_h264.h"

#include <utility>
#include <vector>

#include "runtime/byte_order.h"
#include "runtime/diag.h"

namespace Brennavoltique {

namespace {

constexpr int kRtpFixedHeader = 12;
constexpr uint8_t kPackStart = 0xBA;
constexpr uint8_t kSystemHeader = 0xBB;
constexpr uint8_t kStreamMap = 0xBC;
constexpr uint8_t kVideoStream = 0xE0;  // the first video stream: H.264 by convention of PS senders
constexpr int kPackHeaderBytes = 14;    // MPEG-2 pack header before its stuffing
constexpr int kPesFixedBytes = 9;       // start code, id, length, two flag bytes, header length

bool start_code_at(const uint8_t* p, int length) {
  return length >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1;
}

int finish(const uint8_t* p, int total, int length, const uint8_t** next, int* left) {
  if (total > length) return -1;
  *next = p + total;
  *left = length - total;
  return *left;
}

// A unit whose 16-bit length field (bytes 4-5) counts what follows it.
int skip_sized_unit(const uint8_t* p, int length, const uint8_t** next, int* left) {
  if (length < 6 || !start_code_at(p, length)) return -1;
  return finish(p, 6 + read_be16(p + 4), length, next, left);
}

// Audio, private, padding and further video streams: stepped over by their length.
bool is_skipped_stream(uint8_t id) {
  return (id >= 0xBD && id <= 0xBF) || (id >= 0xC0 && id <= 0xDF) ||
         (id > kVideoStream && id <= 0xEF);
}

// The elementary stream of a run of packs, and where each pack's part of it begins.
struct PackStream {
  std::string es;
  std::vector<std::pair<size_t, uint32_t>> starts;  // (offset in es, pack timestamp)

  void add_pack(const std::string& pack, uint32_t timestamp) {
    starts.emplace_back(es.size(), timestamp);
    get_ps_h264(reinterpret_cast<const uint8_t*>(pack.data()), static_cast<int>(pack.size()), es);
  }
  uint32_t timestamp_at(size_t offset) const {
    uint32_t ts = starts.empty() ? 0 : starts.front().second;
    for (const auto& s : starts)
      if (s.first <= offset) ts = s.second;
    return ts;
  }
};

// Splits the stream at its start codes (00 00 01, with any zeros before it belonging to the start
// code). A unit that a pack boundary cuts stays whole, because the packs are joined first; it takes
// the timestamp of the pack it begins in. Bytes before the first start code are no unit.
void emit_units(const PackStream& ps, std::deque<ps_h264_unit>& out) {
  const std::string& es = ps.es;
  const size_t n = es.size();
  auto next_start = [&](size_t from) {
    for (size_t k = from; k + 2 < n; ++k)
      if (es[k] == 0 && es[k + 1] == 0 && es[k + 2] == 1) return k;
    return n;
  };
  size_t sc = next_start(0);
  while (sc < n) {
    const size_t begin = sc + 3;
    size_t next = next_start(begin);
    size_t end = next;
    while (end > begin && es[end - 1] == 0) --end;  // zeros in front of the next start code
    if (end > begin) {
      ps_h264_unit u;
      u.type = static_cast<uint8_t>(es[begin] & 0x1F);
      u.timestamp = ps.timestamp_at(sc + 2);
      u.bytes = es.substr(begin, end - begin);
      out.push_back(std::move(u));
    }
    sc = next;
  }
}

}  // namespace

bool ps_rtp_payload(const std::string& packet, const uint8_t** payload, int* length) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(packet.data());
  const size_t n = packet.size();
  if (n < kRtpFixedHeader) return false;
  size_t off = kRtpFixedHeader + 4u * (b[0] & 0x0F);  // CSRC list
  if (off > n) return false;
  if (b[0] & 0x10) {  // header extension: 4 bytes, then its length in 32-bit words
    if (off + 4 > n) return false;
    off += 4 + 4u * read_be16(b + off + 2);
    if (off > n) return false;
  }
  size_t end = n;
  if (b[0] & 0x20) {  // padding: its length is the last byte
    const uint8_t pad = b[n - 1];
    if (pad == 0 || pad > n - off) return false;
    end -= pad;
  }
  *payload = b + off;
  *length = static_cast<int>(end - off);
  return true;
}

int ProgramStreamPackHeader(const uint8_t* p, int length, const uint8_t** next, int* left) {
  if (length < kPackHeaderBytes || !start_code_at(p, length) || p[3] != kPackStart) return -1;
  return finish(p, kPackHeaderBytes + (p[13] & 0x07), length, next, left);
}

int ProgramShHead(const uint8_t* p, int length, const uint8_t** next, int* left) {
  if (length < 4 || p[3] != kSystemHeader) return -1;
  return skip_sized_unit(p, length, next, left);
}

int ProgramStreamMap(const uint8_t* p, int length, const uint8_t** next, int* left) {
  if (length < 4 || p[3] != kStreamMap) return -1;
  return skip_sized_unit(p, length, next, left);
}

int Pes(const uint8_t* p, int length, const uint8_t** next, int* left, const uint8_t** payload,
        int* payload_length) {
  if (length < kPesFixedBytes || !start_code_at(p, length)) return -1;
  const int pes_length = read_be16(p + 4);
  const int header_data = p[8];
  const int data = pes_length - header_data - 3;
  if (data < 0) return -1;  // includes a length of 0, which a program stream does not allow
  const int rc = finish(p, 6 + pes_length, length, next, left);
  if (rc < 0) return -1;
  *payload = p + kPesFixedBytes + header_data;
  *payload_length = data;
  return rc;
}

size_t get_ps_h264(const uint8_t* pack, int length, std::string& out) {
  const uint8_t* p = pack;
  int left = length;
  if (pack == nullptr || ProgramStreamPackHeader(pack, length, &p, &left) <= 3) return out.size();
  while (left > 3) {
    if (!start_code_at(p, left)) {
      diag("no know %x %x %x %x", p[0], p[1], p[2], p[3]);
      break;
    }
    const uint8_t id = p[3];
    int rc;
    if (id == kVideoStream) {
      const uint8_t* payload = nullptr;
      int payload_length = 0;
      rc = Pes(p, left, &p, &left, &payload, &payload_length);
      if (rc >= 0)
        out.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(payload_length));
    } else if (id == kSystemHeader) {
      rc = ProgramShHead(p, left, &p, &left);
    } else if (id == kStreamMap) {
      rc = ProgramStreamMap(p, left, &p, &left);
    } else if (is_skipped_stream(id)) {
      // Audio before or between video PES packets must not cost the video behind it.
      rc = skip_sized_unit(p, left, &p, &left);
    } else {
      diag("no know %x %x %x %x", p[0], p[1], p[2], p[3]);
      break;
    }
    if (rc <= 0) break;  // cut short, or nothing follows
  }
  return out.size();
}

int get_h264_ps(const std::deque<ps_rtp_packet>& in, std::deque<ps_h264_unit>& out) {
  PackStream stream;
  std::string pack;
  uint32_t timestamp = 0;
  for (const ps_rtp_packet& packet : in) {
    const uint8_t* payload = nullptr;
    int length = 0;
    if (!ps_rtp_payload(packet.bytes, &payload, &length)) continue;
    const bool pack_start =
        length >= 4 && start_code_at(payload, length) && payload[3] == kPackStart;
    if (pack_start && !pack.empty()) {
      stream.add_pack(pack, timestamp);
      pack.clear();
    }
    pack.append(reinterpret_cast<const char*>(payload), static_cast<size_t>(length));
    timestamp = packet.timestamp;
  }
  if (pack.size() >= 4 && start_code_at(reinterpret_cast<const uint8_t*>(pack.data()), 4) &&
      static_cast<uint8_t>(pack[3]) == kPackStart)
    stream.add_pack(pack, timestamp);
  emit_units(stream, out);
  return 0;
}

}  // namespace Brennavoltique
