/*
 * Feeds shared RTP runs to TCP players, with one ViewerLog per distinct channel layout, so players
 * that asked for the same interleaved channels share every entry. join moves a viewer into the
 * slot of its layout. append puts each run into every slot whose layout has the track, holding one
 * run reference per entry, which the log gives up through release_run. append_control copies small
 * RTCP packets, and flush writes the logs out. A viewer added by join is started only after the
 * next run has an entry in its log.
 */
#include "rtsp/rtp_tcp_logs.h"

#include <algorithm>

#include "rtsp/rtp_run.h"
#include "runtime/rtmp_config.h"

using Brennavoltique::kInterleaveHead;
using Brennavoltique::put_interleave_head;
using Brennavoltique::RtpRun;

namespace {
// The logs' entries are all framed here: no message of the RTMP side is put on them.
class RtpEntriesOnly : public LogFraming {
 public:
  // Refuses every message, so only entries appended here reach the logs.
  bool frame(uint8_t, uint64_t, size_t, uint8_t*, size_t&, uint8_t*, size_t&) const override {
    return false;
  }
};
const RtpEntriesOnly kRtpEntries;

// Called by the log for each held run entry it lets go.
void release_run(void* run) { static_cast<RtpRun*>(run)->release(); }
}  // namespace

RtpTcpLogs::~RtpTcpLogs() = default;

RtpTcpLogs::Slot* RtpTcpLogs::slot_of(const LogViewer* v) {
  for (Slot& s : slots_)
    if (s.log->has(v)) return &s;
  return nullptr;
}

std::shared_ptr<ViewerLog> RtpTcpLogs::join(LogViewer* v, const Channels& channels, bool video) {
  Slot* on = slot_of(v);
  // The same layout keeps the viewer where it is.
  if (on != nullptr && on->channels == channels) return on->log;
  leave(v);
  Slot* slot = nullptr;
  // Looks for a slot of the same layout, made earlier for another viewer; the slot's video flag
  // comes from the viewer it was made for.
  for (Slot& s : slots_)
    if (s.channels == channels) slot = &s;
  if (slot == nullptr) {
    slots_.emplace_back();
    slot = &slots_.back();
    slot->channels = channels;
    slot->video = video;
    slot->log = std::make_shared<ViewerLog>(kRtpEntries, nullptr, &release_run);
  }
  slot->log->add(v);
  // Started once the next run is appended to this log.
  slot->joining.push_back(v);
  return slot->log;
}

void RtpTcpLogs::leave(LogViewer* v) {
  for (Slot& s : slots_) {
    s.joining.erase(std::remove(s.joining.begin(), s.joining.end(), v), s.joining.end());
    s.log->remove(v);
  }
}

size_t RtpTcpLogs::viewers() const {
  size_t n = 0;
  for (const Slot& s : slots_) n += s.log->viewers();
  return n;
}

void RtpTcpLogs::start_joining(Slot& s) {
  for (LogViewer* v : s.joining) s.log->start(v);
  s.joining.clear();
}

void RtpTcpLogs::append(size_t track, RtpRun* run, bool video) {
  if (run->packets().empty()) return;
  for (Slot& s : slots_) {
    // A negative channel marks a track this layout does not take.
    if (s.log->viewers() == 0 || track >= s.channels.size() || s.channels[track] < 0) continue;
    const uint8_t channel = static_cast<uint8_t>(s.channels[track]);
    // A player that takes no video may start and resume at any packet of its audio.
    const bool key = video ? run->key() : !s.video;
    if (channel == run->channel()) {
      // The run's own prefixes carry this log's channel: the whole run is one entry.
      run->add_ref();
      // The reference taken for the entry is given back when the log refuses it.
      if (!s.log->append_held(run, nullptr, 0, run->bytes(), run->size(), key)) run->release();
      start_joining(s);
      continue;
    }
    // Each packet becomes its own entry with its own prefix and reference. Only the first one
    // taken carries the key flag, and the joining viewers are started after it.
    bool first = true;
    for (const RtpRun::Packet& p : run->packets()) {
      uint8_t head[kInterleaveHead];
      put_interleave_head(head, channel, p.len);
      run->add_ref();
      if (!s.log->append_held(run, head, sizeof head, run->bytes() + p.at, p.len, key && first)) {
        run->release();
        continue;
      }
      if (first) start_joining(s);
      first = false;
    }
  }
}

void RtpTcpLogs::append_control(size_t track, const uint8_t* pkt, size_t len) {
  // A packet that, with its prefix, exceeds kMaxHead is not sent.
  if (len + kInterleaveHead > LogFraming::kMaxHead) return;
  for (Slot& s : slots_) {
    if (s.log->viewers() == 0 || track >= s.channels.size() || s.channels[track] < 0) continue;
    // Small enough to be all framing: the log copies it and holds nothing for it.
    uint8_t bytes[LogFraming::kMaxHead];
    // The RTCP channel is the one after the track's RTP channel.
    put_interleave_head(bytes, static_cast<uint8_t>(s.channels[track] + 1),
                        static_cast<uint32_t>(len));
    std::copy(pkt, pkt + len, bytes + kInterleaveHead);
    s.log->append_held(nullptr, bytes, kInterleaveHead + len, nullptr, 0, false);
  }
}

void RtpTcpLogs::flush(uint64_t now_us, bool force, bool quiet) {
  // The flush cap is mFlvBlock counted in KiB.
  const size_t cap = static_cast<size_t>(RTMPConfig::mFlvBlock) * 1024;
  for (Slot& s : slots_) {
    if (s.log->empty()) continue;
    // force skips the log's own timing check.
    if (!force && !s.log->flush_due(now_us, quiet)) continue;
    s.log->flush(cap, now_us);
  }
}
