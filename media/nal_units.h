#pragma once
// The NAL units of an H.264 or H.265 payload: the one walk over both framings (length-prefixed as
// in avcC/hvcC streams, Annex B with start codes), and the rules read from a unit's header: its
// type, parameter sets, IDR and random-access pictures, and whether a slice opens its picture.
// Every side that looks into pictures (the packagers, the RTSP output and ingest, the RTP runs)
// asks these, so a codec rule is written here once. Plain functions over bytes; the walks are
// templates because they run for every picture of every output.
#include <cstddef>
#include <cstdint>
#include <string>

// The video codec a NAL rule or conversion is asked for.
enum codecId : int32_t { CODEC_H264 = 0, CODEC_H265 = 1 };

// How a stream's video payloads are laid out, decided once from the first payload.
enum videoformat : int32_t {
  VIDEO_FORMAT_UNKNOWN = 0,
  VIDEO_FORMAT_ANNEXB = 1,
  VIDEO_FORMAT_AVCC = 2
};

// NAL unit types the server acts on.
constexpr uint8_t kH264NalIdr = 5;
constexpr uint8_t kH264NalSei = 6;
constexpr uint8_t kH264NalSps = 7;
constexpr uint8_t kH264NalPps = 8;
constexpr uint8_t kH264NalAud = 9;
constexpr uint8_t kH265NalIrapFirst = 16;  // BLA_W_LP
constexpr uint8_t kH265NalIdrWRadl = 19;
constexpr uint8_t kH265NalIdrNLp = 20;
constexpr uint8_t kH265NalIrapLast = 21;  // CRA_NUT
constexpr uint8_t kH265NalVps = 32;
constexpr uint8_t kH265NalSps = 33;
constexpr uint8_t kH265NalPps = 34;
constexpr uint8_t kH265NalAud = 35;

// Unit types that only the RTP payload formats use: aggregation and fragmentation units, and
// H.265's payload content information, which carries nothing a decoder needs.
constexpr uint8_t kH264StapA = 24;
constexpr uint8_t kH264FuA = 28;
constexpr uint8_t kH265Ap = 48;
constexpr uint8_t kH265Fu = 49;
constexpr uint8_t kH265Paci = 50;
// The FU header: start and end bits, then the carried unit's type.
constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;
// An H.264 NAL header's forbidden bit and NRI (how much the unit matters as a reference), which a
// STAP-A or FU indicator carries over from the units inside it.
constexpr uint8_t h264_nal_ref_idc(uint8_t header) { return header & 0x60; }
constexpr uint8_t h264_nal_header_of_type(uint8_t header, uint8_t type) {
  return static_cast<uint8_t>((header & 0xE0) | type);
}

// The unit type in a NAL header's first byte: 5 bits for H.264, 6 bits behind the forbidden bit
// for H.265.
constexpr uint8_t nal_type(codecId codec, uint8_t header) {
  return codec == CODEC_H265 ? static_cast<uint8_t>((header >> 1) & 0x3F)
                             : static_cast<uint8_t>(header & 0x1F);
}
// The type of the unit a fragmentation unit carries, from its FU header: the low 5 bits for
// H.264, the low 6 for H.265.
constexpr uint8_t fu_unit_type(codecId codec, uint8_t fu_header) {
  return static_cast<uint8_t>(codec == CODEC_H265 ? fu_header & 0x3F : fu_header & 0x1F);
}
// An IDR picture: H.264 type 5; H.265 IDR_W_RADL (19) and IDR_N_LP (20). H.265 type 5 is a
// RASL picture, which cannot be decoded without what came before it.
constexpr bool nal_idr(codecId codec, uint8_t type) {
  return codec == CODEC_H265 ? (type == kH265NalIdrWRadl || type == kH265NalIdrNLp)
                             : type == kH264NalIdr;
}
// A picture a decoder can start at: H.264 IDR; H.265 IRAP (BLA, IDR and CRA, types 16 to 21).
constexpr bool nal_random_access(codecId codec, uint8_t type) {
  return codec == CODEC_H265 ? (type >= kH265NalIrapFirst && type <= kH265NalIrapLast)
                             : type == kH264NalIdr;
}
// A unit of picture data (a slice): H.264 types 1 to 5; H.265 types 0 to 31. What comes in front of
// the first one (delimiter, parameter sets, SEI) belongs to the picture's head.
constexpr bool nal_vcl(codecId codec, uint8_t type) {
  return codec == CODEC_H265 ? type < kH265NalVps : (type >= 1 && type <= kH264NalIdr);
}
// A parameter set: H.264 SPS and PPS; H.265 VPS, SPS and PPS.
constexpr bool nal_parameter_set(codecId codec, uint8_t type) {
  return codec == CODEC_H265 ? (type >= kH265NalVps && type <= kH265NalPps)
                             : (type == kH264NalSps || type == kH264NalPps);
}
// The first bit of a slice header (behind the NAL header's `header_bytes`: 1 for H.264, 2 for
// H.265) is first_mb_in_slice == 0 (H.264, ue(v)) or first_slice_segment_in_pic_flag (H.265):
// either way it says whether the slice opens a picture. A unit that ends before it is taken to
// open one.
inline bool slice_opens_picture(const uint8_t* unit, size_t len, size_t header_bytes) {
  return len <= header_bytes || (unit[header_bytes] & 0x80) != 0;
}

// Length of the start code (a run of two or more zeros, then 01) the data begins with; 0 when it
// begins with none.
inline size_t annexb_start_code_length(const uint8_t* data, size_t len) {
  for (size_t i = 0; i + 2 < len; ++i) {
    if (data[i] != 0 || data[i + 1] != 0) return 0;
    if (data[i + 2] == 1) return i + 3;
  }
  return 0;
}

// Walks NAL units each behind a `length_size`-byte big-endian length (1 to 4). visit(unit, size,
// prefixed) gets every unit, empty ones included, with `prefixed` at its length; it returns false
// to stop. True when the prefixes walked the data exactly to its end; false for a bad length size,
// a prefix with nothing behind it, a unit that runs past the end, or a stop.
template <class Visit>
bool walk_length_prefixed(const uint8_t* data, size_t len, int length_size, Visit&& visit) {
  if (data == nullptr || length_size < 1 || length_size > 4) return false;
  const size_t n = static_cast<size_t>(length_size);
  size_t pos = 0;
  while (pos < len) {
    if (len - pos <= n) return false;
    uint64_t size = 0;
    for (size_t i = 0; i < n; ++i) size = (size << 8) | data[pos + i];
    const uint8_t* prefixed = data + pos;
    pos += n;
    if (size > len - pos) return false;
    if (!visit(data + pos, static_cast<size_t>(size), prefixed)) return false;
    pos += static_cast<size_t>(size);
  }
  return true;
}

// Walks an Annex-B stream that begins with a start code. visit(unit, size, start) gets each unit
// that holds at least one byte, without its start code, and `start` at the first zero of that
// start code; the zeros in front of the next start code belong to it, not to the unit. Data that
// does not begin with a start code yields nothing. One linear pass, so a long run of zeros costs
// no more than any other byte.
template <class Visit>
void walk_annexb(const uint8_t* data, size_t len, Visit&& visit) {
  if (data == nullptr) return;
  size_t code = annexb_start_code_length(data, len);
  if (code == 0) return;
  size_t cur = 0;  // first byte of the current unit's start code
  for (;;) {
    size_t m = cur + code;
    while (m + 2 < len && !(data[m] == 0 && data[m + 1] == 0 && data[m + 2] == 1)) ++m;
    if (m + 2 >= len) {
      if (len - cur > code) visit(data + cur + code, len - cur - code, data + cur);
      return;
    }
    size_t next = m;
    while (next > cur + code && data[next - 1] == 0) --next;
    if (next - cur > code) visit(data + cur + code, next - cur - code, data + cur);
    code = m + 3 - next;
    cur = next;
  }
}

// The one walk of a picture's payload in either framing: visit(unit, size, framed) for each unit
// of at least one byte, `framed` at its length prefix or start code. A length-prefixed walk stops
// at the first length that runs past the end.
template <class Visit>
void for_each_nal_unit(const uint8_t* data, size_t len, videoformat form, int length_size,
                       Visit&& visit) {
  if (form == VIDEO_FORMAT_ANNEXB) {
    walk_annexb(data, len, visit);
  } else if (form == VIDEO_FORMAT_AVCC) {
    walk_length_prefixed(data, len, length_size,
                         [&visit](const uint8_t* unit, size_t size, const uint8_t* framed) {
                           if (size > 0) visit(unit, size, framed);
                           return true;
                         });
  }
}

// How the NAL units of one video payload are framed: length-prefixed when prefixes of
// `length_size` bytes (1 to 4) walk the payload exactly, each onto a unit that is not empty and
// whose header has the forbidden bit clear; else Annex-B when it begins with a start code; else
// unknown. The prefixes are tried first: a 4-byte length of 256 to 511 reads 00 00 01 xx, which
// a look at the first bytes alone takes for a start code.
videoformat nal_framing(const uint8_t* data, size_t len, int length_size);
// Whether a payload holds a random-access picture (see nal_random_access).
bool holds_random_access(const uint8_t* data, size_t len, videoformat form, int length_size,
                         codecId codec);
// Rewrites an Annex-B access unit in `out` as the length-prefixed units an avcC or hvcC stream
// carries: each unit of walk_annexb, without the zeros that may trail the last one, behind a
// big-endian length of `length_size` bytes (1 to 4).
// False when no unit is found, the size is out of range, or a unit is too long for its field.
bool annexb_to_length_prefixed(const uint8_t* data, size_t len, int length_size, std::string& out);
