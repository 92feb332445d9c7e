#include "rtp/rtp_access_unit.h"

#include "rtp/rtp_stream.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"

namespace {

constexpr size_t kLengthBytes = 4;
// Smallest FU: the payload header, the FU header and one byte of fragment data.
constexpr size_t kH264FuMin = 3;
constexpr size_t kH265FuMin = 4;
// What a rebuilt unit header keeps of the FU's payload header first byte: F and NRI for H.264,
// F and the top bit of LayerId for H.265 (the unit type goes where the FU type was).
constexpr uint8_t kH264FuKeep = 0xE0;
constexpr uint8_t kH265FuKeep = 0x81;

void write_length(std::string& s, size_t at, size_t n) {
  s[at] = static_cast<char>(n >> 24);
  s[at + 1] = static_cast<char>(n >> 16);
  s[at + 2] = static_cast<char>(n >> 8);
  s[at + 3] = static_cast<char>(n);
}

}  // namespace

void RtpAccessUnit::configure(codecId codec, const std::string& vps, const std::string& sps,
                              const std::string& pps) {
  codec_ = codec;
  vps_ = codec == CODEC_H265 ? vps : std::string();
  sps_ = sps;
  pps_ = pps;
  begin();
}

void RtpAccessUnit::begin() {
  frame_.clear();
  key_ = false;
  changed_ = false;
  units_ = 0;
  in_fragment_ = false;
}

bool RtpAccessUnit::finish(VideoAccessUnit& out) {
  if (in_fragment_) drop_fragment();  // its end fragment never came
  if (key_ && units_ > 0 && complete()) {
    // Whatever the encoder sent in band with the picture was taken out above: the sets it now
    // refers to go back in front, once each, VPS first. Written into the caller's buffer, so
    // that the assembler keeps no second buffer of a key picture's size.
    out.frame.clear();
    for (const std::string* set : {&vps_, &sps_, &pps_}) {
      if (set->empty()) continue;
      const size_t at = out.frame.size();
      out.frame.append(kLengthBytes, '\0');
      write_length(out.frame, at, set->size());
      out.frame += *set;
    }
    out.frame += frame_;
  } else {
    out.frame.swap(frame_);
  }
  out.key = key_;
  out.changed = changed_;
  out.units = units_;
  begin();
  return out.units > 0;
}

void RtpAccessUnit::end_unit(size_t at) {
  const size_t len = frame_.size() - at - kLengthBytes;
  const uint8_t* unit = reinterpret_cast<const uint8_t*>(frame_.data()) + at + kLengthBytes;
  if (len == 0) {
    frame_.resize(at);
    return;
  }
  const uint8_t type = nal_type(codec_, unit[0]);
  if (nal_parameter_set(codec_, type)) {
    const uint8_t sps_type = codec_ == CODEC_H265 ? kH265NalSps : kH264NalSps;
    std::string* slot = type == sps_type ? &sps_ : type == kH265NalVps ? &vps_ : &pps_;
    if (slot->size() != len || slot->compare(0, len, reinterpret_cast<const char*>(unit), len)) {
      // The first sets of an encoder that sends them only in band, or new ones mid-stream: the
      // pictures from here on refer to these.
      changed_ = true;
      slot->assign(reinterpret_cast<const char*>(unit), len);
    }
    frame_.resize(at);
    return;
  }
  // An H.264 unit that is neither a slice, an IDR slice, a parameter set nor SEI is worth a
  // (gated) line: a camera sending something unusual shows up in the log once per push.
  if (codec_ == CODEC_H264 && type != 1 && type != kH264NalIdr && type != kH264NalSei)
    diag_gated(log_, "other nalu type - %d", type);
  if (type == (codec_ == CODEC_H265 ? kH265NalAud : kH264NalAud)) {
    frame_.resize(at);
    return;
  }
  if (nal_random_access(codec_, type)) key_ = true;
  write_length(frame_, at, len);
  ++units_;
}

void RtpAccessUnit::put_unit(const uint8_t* unit, size_t len) {
  const size_t at = frame_.size();
  frame_.append(kLengthBytes, '\0');
  frame_.append(reinterpret_cast<const char*>(unit), len);
  end_unit(at);
}

void RtpAccessUnit::drop_fragment() {
  frame_.resize(fragment_at_);
  in_fragment_ = false;
}

void RtpAccessUnit::add(const uint8_t* payload, size_t len, uint16_t seq) {
  if (payload == nullptr) return;
  // The fragments of a unit come in packets of their own, one after the other: anything else
  // in between means its end was lost.
  const size_t header = codec_ == CODEC_H265 ? 2 : 1;
  if (in_fragment_ && (len < header || nal_type(codec_, payload[0]) !=
                                           (codec_ == CODEC_H265 ? kH265Fu : kH264FuA))) {
    diag_gated(log_, "rtp(%s, seq: %d) fragment lost, unit dropped",
               codec_ == CODEC_H265 ? "h265" : "h264", seq);
    drop_fragment();
  }
  if (codec_ == CODEC_H265)
    add_h265(payload, len, seq);
  else
    add_h264(payload, len, seq);
}

void RtpAccessUnit::add_fragment(const uint8_t* pl, size_t n, uint16_t seq, size_t header) {
  const char* name = codec_ == CODEC_H265 ? "h265" : "h264";
  if (n < (codec_ == CODEC_H265 ? kH265FuMin : kH264FuMin)) {
    diag_gated(log_, "rtp(%s, seq: %d) fu too short(%zu)", name, seq, n);
    if (in_fragment_) drop_fragment();
    return;
  }
  const uint8_t fu_header = pl[header];
  const uint8_t type = fu_unit_type(codec_, fu_header);
  if (fu_header & kFuStart) {
    if (in_fragment_) drop_fragment();  // the last one's end was lost
    in_fragment_ = true;
    fragment_at_ = frame_.size();
    frame_.append(kLengthBytes, '\0');
    // The unit header, rebuilt from the payload header with the carried unit's type.
    const size_t h = frame_.size();
    frame_.append(reinterpret_cast<const char*>(pl), header);
    if (codec_ == CODEC_H265)
      frame_[h] = static_cast<char>((pl[0] & kH265FuKeep) | (type << 1));
    else
      frame_[h] = static_cast<char>((pl[0] & kH264FuKeep) | type);
    next_seq_ = seq;
  } else if (!in_fragment_) {
    if (codec_ == CODEC_H265)
      diag_gated(log_, "rtp(h265, seq: %d) nal type(49) the start fragment must is 1.", seq);
    else
      diag_gated(log_, "rtp(h264, seq: %d) fu_type_a the start fragment must is 1", seq);
    return;
  }
  if (seq != next_seq_) {
    diag_gated(log_, "rtp(%s, seq: %d) fragment lost, unit dropped", name, seq);
    drop_fragment();
    return;
  }
  const size_t data = header + 1;
  if (frame_.size() - fragment_at_ - kLengthBytes + (n - data) > kMaxNalUnitBytes) {
    diag_gated(log_, "rtp(%s, seq: %d) fragmented unit too big(%zu), dropped", name, seq,
               frame_.size() - fragment_at_ - kLengthBytes + (n - data));
    drop_fragment();
    return;
  }
  frame_.append(reinterpret_cast<const char*>(pl + data), n - data);
  next_seq_ = static_cast<uint16_t>(seq + 1);
  if (fu_header & kFuEnd) {
    in_fragment_ = false;
    end_unit(fragment_at_);
  }
}

int RtpAccessUnit::get_video(Brennavoltique::RTPStream& stream, VideoAccessUnit& out,
                             uint64_t& ms) {
  using Brennavoltique::rtp_package;
  return stream.read_frame([&](std::vector<rtp_package*>& frame, std::vector<rtp_package*>& spare) {
    ms = frame.empty() ? 0 : frame.front()->ms;
    set_log(stream.log());
    begin();
    for (rtp_package* p : frame) {
      add(p->payload(), p->payload_size, p->seq);
      spare.push_back(p);
    }
    frame.clear();
    finish(out);
    return 0;
  });
}
