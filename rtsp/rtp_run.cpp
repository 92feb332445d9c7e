/*
 * Builds shared runs of interleaved RTP packets from a pool, tells whether an H.264 or H.265
 * payload starts a key picture, and groups a UDP player's packets into sendmmsg messages. A run
 * from RtpRunPool::make starts with one reference. Each holder adds one with add_ref and drops it
 * with release, and the last release hands the run to give_back, which keeps it as a spare or
 * deletes it. A retired pool deletes itself when its lent count reaches zero. UdpBatch is filled
 * with clear and add, then msgs builds headers whose iovecs point into run storage, so those runs
 * must stay held until the messages are sent.
 */
#include "rtsp/rtp_run.h"

#include <netinet/udp.h>

#include <cstring>
#include <new>

#include "media/nal_units.h"
#include "rtp/rtp_payload_format.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif

namespace Brennavoltique {

// ---- runs
// -----------------------------------------------------------------------------------------

void RtpRun::append(const uint8_t* pkt, uint32_t len) {
  // A longer packet is left out and the run is unchanged.
  if (len > 0xFFFF) return;  // the interleaved prefix cannot say more
  const size_t at = bytes_.size();
  bytes_.resize(at + kInterleaveHead + len);
  put_interleave_head(&bytes_[at], channel_, len);
  memcpy(&bytes_[at + kInterleaveHead], pkt, len);
  // at points past the prefix: a first packet of 100 bytes has at 4, and the next one has at 108.
  packets_.push_back(Packet{static_cast<uint32_t>(at + kInterleaveHead), len});
}

// Bytes 2 and 3 of each RTP header hold its sequence number, written big-endian. first wraps from
// 65535 to 0, and a packet under 4 bytes is skipped without using a number.
void RtpRun::renumber(uint16_t first) {
  for (const Packet& p : packets_) {
    if (p.len < 4) continue;
    bytes_[p.at + 2] = static_cast<uint8_t>(first >> 8);
    bytes_[p.at + 3] = static_cast<uint8_t>(first);
    ++first;
  }
}

void RtpRun::release() {
  // A release at zero references is ignored, so a run goes home once.
  if (refs_ == 0) return;
  if (--refs_ == 0) pool_->give_back(this);
}

RtpRun* RtpRunPool::make(uint8_t channel, bool video, bool key, bool starts_frame) {
  RtpRun* run = nullptr;
  if (!spare_.empty()) {
    run = spare_.back();
    spare_.pop_back();
  } else {
    run = new (std::nothrow) RtpRun();
    if (run == nullptr) return nullptr;
    // pool_ is set once, and a spare keeps it.
    run->pool_ = this;
  }
  run->refs_ = 1;
  run->channel_ = channel;
  run->video_ = video;
  run->key_ = key;
  run->starts_frame_ = starts_frame;
  // clear keeps the capacity, which is what reusing a spare saves.
  run->bytes_.clear();
  run->packets_.clear();
  ++lent_;
  return run;
}

void RtpRunPool::give_back(RtpRun* run) {
  --lent_;
  // A retired pool keeps no spares, and a run that grew past kKeepBytes is deleted so its storage
  // is let go.
  if (retired_ || spare_.size() >= kSpareRuns || run->bytes_.capacity() > kKeepBytes) {
    delete run;
  } else {
    spare_.push_back(run);
  }
  // This must stay the last step: nothing may touch the pool after delete this.
  if (retired_ && lent_ == 0) delete this;
}

void RtpRunPool::retire() {
  retired_ = true;
  if (lent_ == 0) delete this;
}

RtpRunPool::~RtpRunPool() {
  // Only spares are freed here; retire runs this only once no run is lent.
  for (RtpRun* run : spare_) delete run;
}

// ---- key frames
// -------------------------------------------------------------------------------------

bool rtp_payload_starts_key(const uint8_t* p, size_t len, bool h265) {
  if (p == nullptr || len < 1) return false;
  if (!h265) {
    constexpr codecId c = CODEC_H264;
    const uint8_t type = nal_type(c, p[0]);
    if (type == kH264NalSps) return true;
    // H.264 has a one-byte NAL header, so a single unit's slice data starts at offset 1.
    if (nal_random_access(c, type)) return slice_opens_picture(p, len, 1);
    // A STAP-A's first unit header follows its one-byte header and a two-byte size, at p[3].
    if (type == kH264StapA)
      return len >= 4 &&
             (nal_type(c, p[3]) == kH264NalSps || nal_random_access(c, nal_type(c, p[3])));
    // The FU header is p[1], and the fragment's slice data begins at offset 2.
    if (type == kH264FuA)  // its start
      return len >= 2 && (p[1] & kFuStart) && nal_random_access(c, fu_unit_type(c, p[1])) &&
             slice_opens_picture(p, len, 2);
    return false;
  }
  // H.265 NAL headers are two bytes. The AP's first unit header is therefore p[4], the FU header
  // is p[2], and a single unit's slice data starts at 2.
  if (len < 2) return false;
  constexpr codecId c = CODEC_H265;
  auto starts = [](uint8_t t) { return nal_parameter_set(c, t) || nal_random_access(c, t); };
  const uint8_t type = nal_type(c, p[0]);
  if (type == kH265Ap) return len >= 5 && starts(nal_type(c, p[4]));
  if (type == kH265Fu) {  // its start
    if (len < 3 || (p[2] & kFuStart) == 0) return false;
    const uint8_t inner = fu_unit_type(c, p[2]);
    return nal_parameter_set(c, inner) ||
           (nal_random_access(c, inner) && slice_opens_picture(p, len, 3));
  }
  if (nal_parameter_set(c, type)) return true;
  return nal_random_access(c, type) && slice_opens_picture(p, len, 2);
}

// ---- UDP batches
// ------------------------------------------------------------------------------------

void UdpBatch::clear() {
  // controls_ is kept so its buffers are reused by later msgs calls.
  iovs_.clear();
  groups_.clear();
  addrs_.clear();
  msgs_.clear();
  packets_ = 0;
  open_count_ = 0;
}

void UdpBatch::close_group(const sockaddr_in* addr) {
  if (open_count_ == 0) return;
  // A group of one packet gets segment 0, so msgs adds no UDP_SEGMENT control to it.
  groups_.push_back(
      Group{open_first_, open_count_, static_cast<uint16_t>(open_count_ > 1 ? open_size_ : 0)});
  addrs_.push_back(addr);
  open_count_ = 0;
}

void UdpBatch::add(const std::vector<RtpRun*>& runs, size_t from, const sockaddr_in* addr,
                   bool segment) {
  // Groups never span two add calls, so each group has one address.
  open_count_ = 0;
  for (size_t r = from; r < runs.size(); ++r) {
    const RtpRun* run = runs[r];
    for (const RtpRun::Packet& p : run->packets()) {
      // With segment off no packet fits, and each becomes its own group. With it on, sizes 1200,
      // 1200, 800, 1200 give groups {1200, 1200, 800} and {1200}: the 800 fits but closes its
      // group.
      const bool fits = segment && open_count_ > 0 && !open_closed_ && p.len <= open_size_ &&
                        open_count_ < kMaxSegments && open_bytes_ + p.len <= kMaxSegmentedBytes;
      if (!fits) {
        close_group(addr);
        open_first_ = iovs_.size();
        open_size_ = p.len;
        open_bytes_ = 0;
        open_closed_ = false;
      }
      iovs_.push_back(iovec{const_cast<uint8_t*>(run->bytes() + p.at), p.len});
      ++open_count_;
      open_bytes_ += p.len;
      // A shorter packet can only be a group's last.
      if (p.len < open_size_) open_closed_ = true;
      ++packets_;
    }
  }
  close_group(addr);
}

mmsghdr* UdpBatch::msgs() {
  msgs_.assign(groups_.size(), mmsghdr{});
  // controls_ only grows, and it is resized before any pointer into it is taken.
  if (controls_.size() < groups_.size()) controls_.resize(groups_.size());
  for (size_t i = 0; i < groups_.size(); ++i) {
    const Group& g = groups_[i];
    msghdr& m = msgs_[i].msg_hdr;
    m.msg_name = const_cast<sockaddr_in*>(addrs_[i]);
    m.msg_namelen = sizeof(sockaddr_in);
    m.msg_iov = &iovs_[g.first_iov];
    m.msg_iovlen = g.iovs;
    if (g.segment != 0) {
      Control& c = controls_[i];
      memset(c.buf, 0, sizeof c.buf);
      m.msg_control = c.buf;
      m.msg_controllen = sizeof c.buf;
      cmsghdr* cm = CMSG_FIRSTHDR(&m);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t size = g.segment;
      // The segment size is the datagram size the kernel cuts the message into; the group's last
      // packet may be shorter.
      memcpy(CMSG_DATA(cm), &size, sizeof size);
    }
  }
  return msgs_.data();
}

}  // namespace Brennavoltique
