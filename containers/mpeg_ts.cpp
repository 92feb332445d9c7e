#include "containers/mpeg_ts.h"

#include <cstring>
#include <new>

namespace {

constexpr uint8_t kSyncByte = 0x47;
constexpr size_t kHeaderSize = 4;
constexpr size_t kPayloadSize = kMpegTsPacketSize - kHeaderSize;  // 184
constexpr int kPatPid = 0;
constexpr uint8_t kTablePat = 0x00;
constexpr uint8_t kTablePmt = 0x02;
constexpr uint16_t kTransportStreamId = 1;
constexpr uint64_t kTimestampMask = (uint64_t(1) << 33) - 1;
// PES_packet_length counts the bytes after itself; a longer PES must say 0, which the standard
// allows for video only, so audio units above this are cut into several PES packets.
constexpr size_t kMaxPesLength = 0xFFFF;
constexpr size_t kPesFixedHeader =
    9;  // start code, stream id, length, two flag bytes, header length

struct TsStream {
  int pid;
  uint8_t type;
  uint8_t stream_id;
  uint8_t cc;
  bool video;
};

}  // namespace

struct mpeg_ts_muxer {
  mpeg_ts_callbacks cb;
  void* param;
  TsStream streams[kMpegTsMaxStreams];
  int count;
  uint8_t pat_cc;
  uint8_t pmt_cc;
  uint8_t pmt_version;  // 5 bits
  bool tables_due;      // nothing sent yet, or the stream set changed since the last tables
  bool started;         // an access unit has been written
  bool have_pcr;
  uint64_t last_pcr;
};

namespace {

// CRC-32 of PSI sections: polynomial 0x04C11DB7, MSB first, initial value all ones, no final xor.
uint32_t psi_crc32(const uint8_t* data, size_t len) {
  static const struct Table {
    uint32_t v[256];
    Table() {
      for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        v[i] = c;
      }
    }
  } table;
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < len; ++i) crc = (crc << 8) ^ table.v[((crc >> 24) ^ data[i]) & 0xFF];
  return crc;
}

const TsStream* pcr_stream(const mpeg_ts_muxer* ts) {
  for (int i = 0; i < ts->count; ++i)
    if (ts->streams[i].video) return &ts->streams[i];
  return ts->count > 0 ? &ts->streams[0] : nullptr;
}

// Borrows one packet, lets `fill` write its 188 bytes, writes and returns it.
template <typename Fill>
int emit_packet(mpeg_ts_muxer* ts, Fill&& fill) {
  uint8_t* p = static_cast<uint8_t*>(ts->cb.alloc(ts->param, kMpegTsPacketSize));
  if (!p) return kMpegTsNoPacket;
  fill(p);
  int r = ts->cb.write(ts->param, p, kMpegTsPacketSize);
  ts->cb.free(ts->param, p);
  return r;
}

// A long section form header (table id to last_section_number) for sections of the one program.
size_t section_header(uint8_t* s, uint8_t table_id, uint16_t id_ext, uint8_t version, size_t body) {
  const size_t section_length = 5 + body + 4;  // after the length field: 5 header bytes, body, CRC
  s[0] = table_id;
  s[1] = uint8_t(0xB0 | ((section_length >> 8) & 0x0F));  // syntax 1, '0', reserved '11'
  s[2] = uint8_t(section_length & 0xFF);
  s[3] = uint8_t(id_ext >> 8);
  s[4] = uint8_t(id_ext & 0xFF);
  s[5] = uint8_t(0xC0 | ((version & 0x1F) << 1) | 0x01);  // reserved, version, current_next 1
  s[6] = 0;                                               // section_number
  s[7] = 0;                                               // last_section_number
  return 8;
}

int emit_section(mpeg_ts_muxer* ts, int pid, uint8_t& cc, const uint8_t* section, size_t len) {
  return emit_packet(ts, [&](uint8_t* p) {
    p[0] = kSyncByte;
    p[1] = uint8_t(0x40 | ((pid >> 8) & 0x1F));  // payload_unit_start
    p[2] = uint8_t(pid & 0xFF);
    p[3] = uint8_t(0x10 | (cc & 0x0F));  // payload only
    cc = uint8_t((cc + 1) & 0x0F);
    p[4] = 0;  // pointer_field
    std::memcpy(p + 5, section, len);
    std::memset(p + 5 + len, 0xFF, kMpegTsPacketSize - 5 - len);
  });
}

int write_tables(mpeg_ts_muxer* ts) {
  uint8_t s[kPayloadSize];
  // PAT: program 1 -> PMT PID.
  size_t n = section_header(s, kTablePat, kTransportStreamId, 0, 4);
  s[n++] = uint8_t(kMpegTsProgram >> 8);
  s[n++] = uint8_t(kMpegTsProgram & 0xFF);
  s[n++] = uint8_t(0xE0 | ((kMpegTsPmtPid >> 8) & 0x1F));
  s[n++] = uint8_t(kMpegTsPmtPid & 0xFF);
  uint32_t crc = psi_crc32(s, n);
  for (int k = 3; k >= 0; --k) s[n++] = uint8_t(crc >> (8 * k));
  int r = emit_section(ts, kPatPid, ts->pat_cc, s, n);
  if (r != 0) return r;

  // PMT: PCR PID, no program descriptors, one entry per stream without descriptors.
  const TsStream* pcr = pcr_stream(ts);
  const int pcr_pid = pcr ? pcr->pid : 0x1FFF;
  n = section_header(s, kTablePmt, kMpegTsProgram, ts->pmt_version, 4 + 5 * size_t(ts->count));
  s[n++] = uint8_t(0xE0 | ((pcr_pid >> 8) & 0x1F));
  s[n++] = uint8_t(pcr_pid & 0xFF);
  s[n++] = 0xF0;  // reserved, program_info_length 0
  s[n++] = 0x00;
  for (int i = 0; i < ts->count; ++i) {
    const TsStream& st = ts->streams[i];
    s[n++] = st.type;
    s[n++] = uint8_t(0xE0 | ((st.pid >> 8) & 0x1F));
    s[n++] = uint8_t(st.pid & 0xFF);
    s[n++] = 0xF0;  // reserved, ES_info_length 0
    s[n++] = 0x00;
  }
  crc = psi_crc32(s, n);
  for (int k = 3; k >= 0; --k) s[n++] = uint8_t(crc >> (8 * k));
  r = emit_section(ts, kMpegTsPmtPid, ts->pmt_cc, s, n);
  if (r != 0) return r;
  ts->tables_due = false;
  return 0;
}

void put_timestamp(uint8_t* p, uint8_t prefix, uint64_t v) {
  v &= kTimestampMask;
  p[0] = uint8_t((prefix << 4) | (((v >> 30) & 0x07) << 1) | 0x01);
  p[1] = uint8_t((v >> 22) & 0xFF);
  p[2] = uint8_t((((v >> 15) & 0x7F) << 1) | 0x01);
  p[3] = uint8_t((v >> 7) & 0xFF);
  p[4] = uint8_t(((v & 0x7F) << 1) | 0x01);
}

// PES header for `payload` bytes; with_time false gives a continuation PES without timestamps.
size_t pes_header(uint8_t* h, const TsStream& st, bool with_time, uint64_t pts, uint64_t dts,
                  size_t payload) {
  const bool has_dts = with_time && (pts & kTimestampMask) != (dts & kTimestampMask);
  const size_t header_data = with_time ? (has_dts ? 10 : 5) : 0;
  const size_t after_length = 3 + header_data + payload;
  h[0] = 0x00;
  h[1] = 0x00;
  h[2] = 0x01;
  h[3] = st.stream_id;
  const size_t len = after_length > kMaxPesLength ? 0 : after_length;  // 0: unbounded (video)
  h[4] = uint8_t(len >> 8);
  h[5] = uint8_t(len & 0xFF);
  h[6] = uint8_t(0x80 | (with_time ? 0x04 : 0x00));  // '10', data_alignment on a unit start
  h[7] = uint8_t(with_time ? (has_dts ? 0xC0 : 0x80) : 0x00);
  h[8] = uint8_t(header_data);
  if (with_time) {
    put_timestamp(h + 9, has_dts ? 0x3 : 0x2, pts);
    if (has_dts) put_timestamp(h + 14, 0x1, dts);
  }
  return kPesFixedHeader + header_data;
}

struct PacketMarks {
  bool pcr;
  uint64_t pcr_base;
  bool random_access;
  bool discontinuity;
};

// Cuts one PES packet (header + payload) into TS packets; the first carries the marks.
int emit_pes(mpeg_ts_muxer* ts, TsStream& st, const uint8_t* header, size_t hlen,
             const uint8_t* data, size_t len, const PacketMarks& marks) {
  const size_t total = hlen + len;
  size_t pos = 0;
  bool first = true;
  while (pos < total) {
    // Adaptation field of this packet before stuffing: its length byte, the flag byte and a PCR.
    size_t af = 0;
    uint8_t af_flags = 0;
    if (first && (marks.pcr || marks.random_access || marks.discontinuity)) {
      af_flags = uint8_t((marks.discontinuity ? 0x80 : 0) | (marks.random_access ? 0x40 : 0) |
                         (marks.pcr ? 0x10 : 0));
      af = 2 + (marks.pcr ? 6 : 0);
    }
    const size_t room = kPayloadSize - af;
    const size_t take = total - pos < room ? total - pos : room;
    // A short last packet is filled up in the adaptation field: one spare byte is an empty field
    // (length byte 0), more is a flag byte and 0xFF stuffing.
    size_t stuffing = room - take;
    if (stuffing > 0 && af == 0) {
      af = stuffing >= 2 ? 2 : 1;
      stuffing -= af;
    }
    const bool start = first;
    int r = emit_packet(ts, [&](uint8_t* p) {
      p[0] = kSyncByte;
      p[1] = uint8_t((start ? 0x40 : 0x00) | ((st.pid >> 8) & 0x1F));
      p[2] = uint8_t(st.pid & 0xFF);
      p[3] = uint8_t((af > 0 ? 0x30 : 0x10) | (st.cc & 0x0F));
      size_t o = kHeaderSize;
      if (af > 0) {
        p[o++] = uint8_t(af - 1 + stuffing);  // adaptation_field_length
        if (af >= 2) {
          p[o++] = af_flags;
          if (af_flags & 0x10) {
            const uint64_t b = marks.pcr_base & kTimestampMask;
            p[o++] = uint8_t(b >> 25);
            p[o++] = uint8_t(b >> 17);
            p[o++] = uint8_t(b >> 9);
            p[o++] = uint8_t(b >> 1);
            p[o++] = uint8_t(((b & 1) << 7) | 0x7E);  // reserved bits, extension 0
            p[o++] = 0x00;
          }
        }
        std::memset(p + o, 0xFF, stuffing);
        o += stuffing;
      }
      size_t left = take;
      size_t at = pos;
      if (at < hlen) {
        const size_t n = hlen - at < left ? hlen - at : left;
        std::memcpy(p + o, header + at, n);
        o += n;
        at += n;
        left -= n;
      }
      if (left > 0) std::memcpy(p + o, data + (at - hlen), left);
    });
    if (r != 0) return r;
    st.cc = uint8_t((st.cc + 1) & 0x0F);
    pos += take;
    first = false;
  }
  return 0;
}

}  // namespace

mpeg_ts_muxer* mpeg_ts_create(const mpeg_ts_callbacks* callbacks, void* param) {
  if (!callbacks || !callbacks->alloc || !callbacks->free || !callbacks->write) return nullptr;
  mpeg_ts_muxer* ts = new (std::nothrow) mpeg_ts_muxer();
  if (!ts) return nullptr;
  ts->cb = *callbacks;
  ts->param = param;
  ts->count = 0;
  ts->pat_cc = 0;
  ts->pmt_cc = 0;
  ts->pmt_version = 0;
  ts->tables_due = true;
  ts->started = false;
  ts->have_pcr = false;
  ts->last_pcr = 0;
  return ts;
}

int mpeg_ts_destroy(mpeg_ts_muxer* ts) {
  if (!ts) return -1;
  delete ts;
  return 0;
}

int mpeg_ts_add_stream(mpeg_ts_muxer* ts, int stream_type, const void*, size_t) {
  if (!ts || ts->count >= kMpegTsMaxStreams) return -1;
  bool video;
  if (stream_type == kMpegTsTypeH264 || stream_type == kMpegTsTypeH265)
    video = true;
  else if (stream_type == kMpegTsTypeAac)
    video = false;
  else
    return -1;
  int same_kind = 0;
  for (int i = 0; i < ts->count; ++i)
    if (ts->streams[i].video == video) ++same_kind;
  TsStream& st = ts->streams[ts->count];
  st.pid = kMpegTsFirstPid + ts->count;
  st.type = uint8_t(stream_type);
  st.stream_id = uint8_t((video ? 0xE0 : 0xC0) + same_kind);
  st.cc = 0;
  st.video = video;
  ++ts->count;
  // Receivers that already hold a PMT only take a new one with another version number.
  if (ts->started) ts->pmt_version = uint8_t((ts->pmt_version + 1) & 0x1F);
  ts->tables_due = true;
  return st.pid;
}

int mpeg_ts_write(mpeg_ts_muxer* ts, int pid, int flags, int64_t pts, int64_t dts, const void* data,
                  size_t bytes) {
  if (!ts || !data || bytes == 0) return kMpegTsBadArgument;
  TsStream* st = nullptr;
  for (int i = 0; i < ts->count; ++i)
    if (ts->streams[i].pid == pid) st = &ts->streams[i];
  if (!st) return kMpegTsUnknownPid;

  const bool key = (flags & kMpegTsFlagKey) != 0;
  if (key || ts->tables_due) {
    int r = write_tables(ts);
    if (r != 0) return r;
  }
  ts->started = true;

  PacketMarks marks{};
  marks.random_access = key;
  if (pcr_stream(ts) == st) {
    const uint64_t pcr = uint64_t(dts) & kTimestampMask;
    marks.pcr = true;
    marks.pcr_base = pcr;
    marks.discontinuity = ts->have_pcr && pcr < ts->last_pcr;
    ts->have_pcr = true;
    ts->last_pcr = pcr;
  }

  const uint8_t* in = static_cast<const uint8_t*>(data);
  uint8_t header[kPesFixedHeader + 10];
  if (st->video) {
    const size_t hlen = pes_header(header, *st, true, uint64_t(pts), uint64_t(dts), bytes);
    return emit_pes(ts, *st, header, hlen, in, bytes, marks);
  }
  // Audio: as many bounded PES packets as needed, timestamps on the first.
  size_t pos = 0;
  bool first = true;
  while (pos < bytes) {
    const bool two = ((uint64_t(pts) ^ uint64_t(dts)) & kTimestampMask) != 0;
    const size_t header_data = first ? (two ? 10 : 5) : 0;
    const size_t room = kMaxPesLength - 3 - header_data;
    const size_t n = bytes - pos < room ? bytes - pos : room;
    const size_t hlen = pes_header(header, *st, first, uint64_t(pts), uint64_t(dts), n);
    int r = emit_pes(ts, *st, header, hlen, in + pos, n, first ? marks : PacketMarks{});
    if (r != 0) return r;
    pos += n;
    first = false;
  }
  return 0;
}
