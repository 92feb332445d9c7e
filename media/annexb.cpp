#include "media/annexb.h"

namespace {

constexpr char kStartCode[4] = {0, 0, 0, 1};

// In-band parameter sets gathered ahead of a picture's SEI, at most: each one moves the SEI
// written before it, so a payload of thousands of them would cost the square of its size. More
// than a codec can use at once (H.264 has 32 SPS and 256 PPS ids, but a picture refers to one of
// each; encoders send two or three); the ones past it are dropped.
constexpr size_t kMaxGatheredSets = 64;

// H.264 types a picture's payload rarely holds: end of sequence (10) and of stream (11), and 13
// to 31 (extensions, reserved, unspecified). Filler data (12) is common and unremarkable.
constexpr bool unusual_h264(uint8_t type) { return type == 10 || type == 11 || type >= 13; }

// Where the walk is: before the picture's first slice the parameter sets met are gathered at the
// head of what it wrote; the first slice decides whether they are the picture's own.
enum class Sets : uint8_t { kOpen, kOwn, kStream };

}  // namespace

AnnexbWritten nal_units_to_annexb(const uint8_t* data, size_t len, videoformat form,
                                  int length_size, codecId codec, const AnnexbParameterSets& sets,
                                  std::string& out) {
  AnnexbWritten w;
  if (len == 0) return w;          // nothing to convert, and nothing wrong with it
  const size_t head = out.size();  // where this picture's bytes begin
  size_t sets_end = head;          // end of the in-band sets gathered at the head
  size_t gathered = 0;             // how many units they are
  bool vps = codec != CODEC_H265, sps = false, pps = false;
  Sets decided = Sets::kOpen;
  // A 4-byte start code in front of the payload's first unit, 3 bytes in front of the others.
  auto append_unit = [&](const uint8_t* unit, size_t size) {
    const int code = w.units == 0 ? 4 : 3;
    out.append(kStartCode + 4 - code, code);
    out.append(reinterpret_cast<const char*>(unit), size);
    ++w.units;
  };
  // Inserted last first, each at the same place: no buffer of their own, and what moves is only
  // what follows (the picture's SEI at most).
  auto put_stream_sets = [&](size_t at) {
    out.insert(at, sets.pps);
    out.insert(at, sets.sps);
    if (codec == CODEC_H265) out.insert(at, sets.vps);
    w.sets_put = true;
  };
  // The in-band sets gathered at the head dropped; the unit that is first now keeps its 4-byte
  // start code.
  auto drop_gathered = [&] {
    if (sets_end == head) return;
    out.erase(head, sets_end - head);
    w.units -= gathered;
    sets_end = head;
    if (out.size() >= head + 3 && out.compare(head, 3, kStartCode + 1, 3) == 0)
      out.insert(head, 1, '\0');
  };
  auto visit = [&](const uint8_t* unit, size_t size, const uint8_t*) {
    const uint8_t type = nal_type(codec, unit[0]);
    if (type == (codec == CODEC_H265 ? kH265NalAud : kH264NalAud)) return;
    if (nal_parameter_set(codec, type)) {
      if (decided == Sets::kOpen && gathered == kMaxGatheredSets) return;
      if (codec == CODEC_H265) vps = vps || type == kH265NalVps;
      sps = sps || type == (codec == CODEC_H265 ? kH265NalSps : kH264NalSps);
      pps = pps || type == (codec == CODEC_H265 ? kH265NalPps : kH264NalPps);
      if (decided == Sets::kStream) return;  // the stream's sets govern this picture
      if (decided == Sets::kOwn) {
        append_unit(unit, size);
        return;
      }
      // Ahead of any SEI written so far: moves a few header bytes, never a slice.
      const size_t code = sets_end == head ? 4 : 3;
      out.insert(sets_end, reinterpret_cast<const char*>(unit), size);
      out.insert(sets_end, kStartCode + 4 - code, code);
      sets_end += code + size;
      ++gathered;
      ++w.units;
      return;
    }
    if (codec == CODEC_H264 && unusual_h264(type) && w.unusual == 0) {
      w.unusual = type;
      w.unusual_len = size;
    }
    if (nal_vcl(codec, type)) {
      if (decided == Sets::kOpen) {
        if (vps && sps && pps) {
          decided = Sets::kOwn;
        } else {
          // Sets that are not whole cannot be decoded with: the stream's replace them.
          decided = Sets::kStream;
          drop_gathered();
          if (nal_random_access(codec, type)) put_stream_sets(head);
        }
      } else if (decided == Sets::kStream && !w.sets_put && nal_random_access(codec, type)) {
        // A second picture in the same payload that a decoder can start at.
        put_stream_sets(out.size());
      }
    }
    append_unit(unit, size);
  };
  if (form == VIDEO_FORMAT_ANNEXB) {
    // Bytes in front of the first start code belong to no unit: such a payload is not Annex B.
    w.whole = annexb_start_code_length(data, len) != 0;
    walk_annexb(data, len, visit);
  } else if (form == VIDEO_FORMAT_AVCC) {
    w.whole = walk_length_prefixed(data, len, length_size,
                                   [&](const uint8_t* unit, size_t size, const uint8_t* at) {
                                     if (size > 0) visit(unit, size, at);
                                     return true;
                                   });
  } else {
    w.whole = false;
  }
  // A payload without a slice keeps its sets only when they are whole.
  if (decided == Sets::kOpen && !(vps && sps && pps)) drop_gathered();
  return w;
}
