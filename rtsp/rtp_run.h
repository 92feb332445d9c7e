#pragma once
// The RTP packets of one frame of one track, built once for every player of a stream and shared by
// reference: a TCP player's queue points into the run (one gather entry for the whole run when its
// interleaved channel is the run's, else its own 4-byte prefix per packet and a slice of the
// packet), a UDP player's datagrams are sent from it. A run goes back to its pool by itself when
// the last holder releases it: no hub lock is needed to give one back, and a run still queued for
// a connection after its stream's hub has gone keeps its pool alive until it comes home.
//
// Every player of a track gets the same packets, sequence numbers and SSRC included: each sees the
// stream's numbering from the point it joined, and a gap where its own queue had to drop media.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Brennavoltique {

class RtpRunPool;

// The prefix of an interleaved packet on an RTSP connection: '$', channel, 16-bit length.
constexpr size_t kInterleaveHead = 4;
// Writes that prefix.
inline void put_interleave_head(uint8_t* p, uint8_t channel, uint32_t len) {
  p[0] = '$';
  p[1] = channel;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
}

class RtpRun {
 public:
  struct Packet {
    uint32_t at;   // offset of the RTP packet in bytes(); its prefix lies just before
    uint32_t len;  // RTP packet length
  };

  // Appends one RTP packet (at most 65535 bytes), behind a prefix for the run's channel.
  void append(const uint8_t* pkt, uint32_t len);
  // Room for `bytes` of packets and prefixes ahead of the appends: the storage is allocated once
  // at the frame's size instead of doubling (and keeping up to twice the frame while it is out).
  void reserve(size_t bytes) { bytes_.reserve(bytes); }
  // Gives the packets the sequence numbers `first`, `first` + 1, ... in order (a late joiner's
  // own packets, numbered once their count is known).
  void renumber(uint16_t first);

  // Every packet with its prefix, in order.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  const std::vector<Packet>& packets() const { return packets_; }
  uint8_t channel() const { return channel_; }
  bool video() const { return video_; }
  // A video run a player can start decoding at.
  bool key() const { return key_; }
  // Its first packet is the first of a frame. A stream relayed packet by packet has runs of one
  // packet, and a player must take or skip each frame whole: a frame cut after some of its packets
  // is a broken picture.
  bool starts_frame() const { return starts_frame_; }

  void add_ref(uint32_t n = 1) { refs_ += n; }
  // Drops one reference; the last one sends the run home.
  void release();
  uint32_t refs() const { return refs_; }

 private:
  friend class RtpRunPool;
  RtpRun() = default;

  RtpRunPool* pool_ = nullptr;
  uint32_t refs_ = 0;
  uint8_t channel_ = 0;
  bool video_ = false;
  bool key_ = false;
  bool starts_frame_ = true;
  std::vector<uint8_t> bytes_;
  std::vector<Packet> packets_;
};

// The runs of one stream. Made with new; its owner ends it with retire(), never delete.
class RtpRunPool {
 public:
  // Spare runs kept for the next frames, and the storage a spare run may keep. Each spare keeps
  // the room of the largest frame it has held, and the frames pass through every spare in turn:
  // 32 spares of up to 64 KiB held about 300 KiB per stream at 2 Mbit/s for the stream's life. A
  // few spares cover the runs out at once between passes, and a frame bigger than an ordinary
  // picture (a key picture) costs one malloc of its own size and is let go.
  static constexpr size_t kSpareRuns = 8;
  static constexpr size_t kKeepBytes = 16 * 1024;

  RtpRunPool() = default;
  RtpRunPool(const RtpRunPool&) = delete;
  RtpRunPool& operator=(const RtpRunPool&) = delete;

  // An empty run holding one reference (the caller's). Null when no memory could be had.
  RtpRun* make(uint8_t channel, bool video, bool key, bool starts_frame = true);
  // The owner is done with the pool: it deletes itself once every run it lent is back (at once
  // when none is out).
  void retire();

  size_t lent() const { return lent_; }
  size_t spare() const { return spare_.size(); }

 private:
  friend class RtpRun;
  ~RtpRunPool();
  void give_back(RtpRun* run);

  std::vector<RtpRun*> spare_;
  size_t lent_ = 0;
  bool retired_ = false;
};

// True when an RTP payload of H.264 (or H.265 with `h265`) starts something a decoder can begin
// at: a parameter set, the first slice of an IDR/IRAP picture, or an aggregation or first fragment
// of one. A later slice of such a picture is not: begun there, the picture lacks its first part.
bool rtp_payload_starts_key(const uint8_t* payload, size_t len, bool h265);

// One UDP player's datagrams for sendmmsg: the packets of runs[from..] to `addr`. With `segment`
// on, consecutive packets of one size (the last of a group may be shorter) go as one message that
// the kernel cuts into datagrams (UDP_SEGMENT); otherwise one message per packet.
class UdpBatch {
 public:
  // Packets one segmented message may carry, and its payload bound (an IPv4 datagram's).
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxSegmentedBytes = 65000;

  void clear();
  void add(const std::vector<RtpRun*>& runs, size_t from, const sockaddr_in* addr, bool segment);
  // The messages; valid until the next add or clear.
  mmsghdr* msgs();
  size_t count() const { return groups_.size(); }
  // Datagrams (packets) the messages carry.
  size_t packets() const { return packets_; }

 private:
  struct Group {
    size_t first_iov;
    size_t iovs;
    uint16_t segment;  // 0: a single datagram
  };
  // Room for one UDP_SEGMENT control message.
  struct Control {
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(uint16_t))];
  };
  void close_group(const sockaddr_in* addr);

  std::vector<iovec> iovs_;
  std::vector<Group> groups_;
  std::vector<const sockaddr_in*> addrs_;
  std::vector<mmsghdr> msgs_;
  std::vector<Control> controls_;
  size_t packets_ = 0;
  // The group being built.
  size_t open_first_ = 0;
  size_t open_count_ = 0;
  size_t open_bytes_ = 0;
  uint32_t open_size_ = 0;
  bool open_closed_ = false;  // a shorter packet ended it
};

}  // namespace Brennavoltique
