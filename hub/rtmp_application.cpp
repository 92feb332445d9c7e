// Stream hub: attachment of publishers and viewers, the per-stream choice of outputs
// (from the registry of output kinds),
// and the statistics texts. The media fan-out lives in fanout.cpp.
#include "hub/rtmp_application.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "pacing/batch_pace.h"
#include "stream_model/http_utils.h"
#include "hub/consumer_rules.h"
#include "hub/stream_metadata.h"
#include "media/amf0.h"
#include "rtmp/rtmp_protocol.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"
#include "runtime/stopwatch.h"
#include "stream_model/vhost_settings.h"

namespace {

std::string ptr_text(const void* p) {
  char buf[32];
  snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}

std::vector<OutputKind>& kinds() {
  static std::vector<OutputKind> k;
  return k;
}

}  // namespace

void register_output_kind(const OutputKind& kind) { kinds().push_back(kind); }
void clear_output_kinds() { kinds().clear(); }
const std::vector<OutputKind>& output_kinds() { return kinds(); }

void output_end::operator()(HubOutput* out) const {
  out->close();
  delete out;
}

RTMPApplication::RTMPApplication() = default;

RTMPApplication::~RTMPApplication() {
  logs_.clear();
  recycle_gop(true);
  for (output_slot& slot : outputs_) slot.out.reset();
  relay_ptr link;
  if (inited) {
    CAutoLock guard(hub_lock);
    link = std::move(webrtc);
  } else {
    link = std::move(webrtc);
  }
  destroy_webrtc(link);
  if (inited) {
    st_mutex_destroy(hub_lock);
    hub_lock = nullptr;
    if (time_lock) {
      st_mutex_destroy(time_lock);
      time_lock = nullptr;
    }
  }
}

void RTMPApplication::inital() {
  inited = true;
  hub_lock = st_mutex_new();
  if (RTMPConfig::mElapse) time_lock = st_mutex_new();
}

st_mutex_t* RTMPApplication::get_time_lock() {
  return (RTMPConfig::mElapse && time_lock) ? &time_lock : nullptr;
}

void RTMPApplication::add_publisher(HubPublisher* session) {
  CAutoLock guard(hub_lock);
  publisher = session;
  if (session) {
    held_until_ = 0;
    session->set_hub(this);
    rtmp_offered_ = session->rtmp_offered();
    // Consumers that stay see this publisher's time go on from the last one's.
    timeline_.restart();
    uncarried_.restart();
    const std::string stream_url = session->stream_key();
    StreamIdentity id;
    session->stream_identity(id);
    stream_name_ = id.vhost + "/" + id.app + "/" + id.name;
    header_losses_.set_stream(this, stream_name_);
    header_changes_.set_stream(this, stream_name_);

    has_flv = RTMPConfig::mHasFlv;
    const std::vector<OutputKind>& registered = output_kinds();
    std::vector<bool> wanted(registered.size());
    for (size_t i = 0; i < registered.size(); ++i)
      wanted[i] = registered[i].default_on ? registered[i].default_on() : true;
    forward_configs.clear();

    // The virtual host's entry first, then the stream URL's, so a URL entry wins where both set a
    // flag. Both match the stream's identity, however the entry or the publisher spelled the host.
    auto apply = [&](const RTMP_vhost& entry) {
      if (entry.flv_set) has_flv = entry.flv;
      for (size_t i = 0; i < registered.size(); ++i) {
        bool on = wanted[i];
        if (registered[i].entry_switch && registered[i].entry_switch(entry, on)) wanted[i] = on;
      }
      forward_configs.push_back(entry);
    };
    if (const RTMP_vhost* entry = vhost_entry_of(id)) apply(*entry);
    if (const RTMP_vhost* entry = url_entry_of(id)) apply(*entry);

    // Outputs live as long as the hub: a later publisher reuses them and only the missing ones are
    // made.
    if (outputs_.size() < registered.size()) {
      for (size_t i = outputs_.size(); i < registered.size(); ++i)
        outputs_.push_back(
            output_slot{registered[i].rules, registered[i].stats_kind, false, nullptr});
    }
    OutputJoin join;
    join.url = stream_url;
    join.vod = session->is_vod();
    join.hub = this;
    for (size_t i = 0; i < registered.size(); ++i) {
      output_slot& slot = outputs_[i];
      // An output the publisher needs is made whatever its switch; one not offered over RTMP
      // gets no other.
      slot.needed = session->needs_output(registered[i].stats_kind);
      if (!rtmp_offered_ && !slot.needed) continue;
      if ((!wanted[i] && !slot.needed) || slot.out || !registered[i].make) continue;
      // A refused output is closed and deleted at once (output_end).
      slot.out.reset(registered[i].make(join).release());
      if (slot.out)
        diag("rtmp-app(%p) add %s(%p)", (void*)this, slot.rules->kind, (void*)slot.out.get());
    }

    // Made after the codecs showed or before: either way each output is told once.
    say_uncarried(false);
    say_uncarried(true);

    if (!rtmp_offered_) has_flv = false;
    // Viewers that waited (or watched an earlier publisher) are told the stream begins, and take
    // this publisher's headers at its first key frame: a decoder must not go on with the previous
    // stream's configuration. A stream they are not offered does not begin for them.
    for (viewer_slot& slot : viewers_) {
      if (!rtmp_offered_) break;
      slot.viewer->headers_sent = HubViewer::HeadersSent();
      slot.viewer->stream_began();
    }
  }
  diag("rtmp-app(%p) add publisher(%p)", (void*)this, (void*)session);
}

RTMPApplication::Teardown RTMPApplication::detach_publisher(HubPublisher* session) {
  Teardown out;
  CAutoLock guard(hub_lock);
  if (session != publisher || session == nullptr) {
    // A refused second publisher closes with the publisher role too: it owns nothing here.
    diag("rtmp-app(%p) delete publisher(%p) no match!!!", (void*)this, (void*)session);
    return out;
  }
  out.active = true;
  ++teardowns_pending_;
  forward_started = false;
  publisher = nullptr;
  // Web players of the stream's lists cannot wait as an RTMP or FLV viewer does; the stream
  // waits for them, as if one did.
  if (RTMPConfig::mLiveHold > 0)
    held_until_ = Brennavoltique::monotonic_ms() + int64_t(RTMPConfig::mLiveHold) * 1000;
  diag("rtmp-app(%p) delete publisher(%p)!", (void*)this, (void*)session);
  // It keeps no pointer to us. Buffers it made that consumers still hold go home to its pool by
  // themselves, before or after the session is gone.
  session->set_hub(nullptr);
  out.link = std::move(webrtc);
  out.cached.swap(gop_cache);
  gop_bytes_ = 0;
  gop_keyframes = 0;
  out.relays.swap(forwards);
  // The headers were this publisher's; the next one brings its own, and until then nobody may
  // be handed these as if they described its stream.
  header_losses_.end();
  header_changes_.end();
  aac_header.clear();
  sps_pps.clear();
  codecs_.clear();
  frame_reader_ = FlvFrameReader(RTMPConfig::mCodecIdH265);
  audio_ready = false;
  video_ready = false;
  // Players batch their sends and flush only when later media arrives; the last frames of the
  // stream would otherwise sit in their queues for good. Each is told the stream ended after
  // its last frame, so a recorder closes its file instead of waiting for ever.
  // The logs first: a player is told the stream ended after the last frame it reads there.
  flush_logs(true);
  if (rtmp_offered_)
    for (viewer_slot& slot : viewers_) slot.viewer->stream_ended();
  rtmp_offered_ = true;
  for (output_slot& slot : outputs_) {
    if (!slot.out) continue;
    slot.out->end_refusals(slot.rules->kind, stream_name_);
    slot.out->end_of_stream();
  }
  return out;
}

void RTMPApplication::finish_teardown(Teardown& teardown) {
  if (!teardown.active) return;
  teardown.active = false;
  for (SharedBuffer* buf : teardown.cached) buf->release();
  teardown.cached.clear();
  end_relays(teardown.relays, std::move(teardown.link));
  CAutoLock guard(hub_lock);
  --teardowns_pending_;
}

bool RTMPApplication::has_publiser() {
  CAutoLock guard(hub_lock);
  return publisher != nullptr;
}

HubPublisher* RTMPApplication::get_publisher() {
  CAutoLock guard(hub_lock);
  return publisher;
}

bool RTMPApplication::offers_rtmp() {
  CAutoLock guard(hub_lock);
  return publisher == nullptr || rtmp_offered_;
}

HubOutput* RTMPApplication::output_of(int stats_kind) {
  CAutoLock guard(hub_lock);
  for (output_slot& slot : outputs_)
    if (slot.stats_kind == stats_kind) return slot.out.get();
  return nullptr;
}

std::string RTMPApplication::encode_metadata() {
  if (!publisher) return std::string();
  RtmpEncoder enc;
  const amf_object_t own = publisher->metadata();
  if (!own.empty()) {
    AMF_Utils::amf_write(enc, "onMetaData");
    AMF_Utils::amf_write(enc, own);
    return enc.buf;
  }
  const amf_object_t derived = metadata_from_headers(codecs_);
  if (derived.empty()) return std::string();
  AMF_Utils::amf_write(enc, "onMetaData");
  AMF_Utils::amf_write_ecma(enc, derived);
  return enc.buf;
}

bool RTMPApplication::serves(const ViewerKind& kind) const { return has_flv || !kind.flv_switch; }

void RTMPApplication::add_viewer(HubViewer* viewer, const ViewerKind& kind) {
  CAutoLock guard(hub_lock);
  for (const viewer_slot& slot : viewers_)
    if (slot.viewer == viewer) return;
  viewer->set_application(this);
  viewers_.push_back(viewer_slot{viewer, &kind});
  offered_.push_back(viewer_slot{viewer, &kind});
  const LogFraming* framing = viewer->log_framing();
  LogViewer* reader = viewer->log_viewer();
  ViewerLog* log = nullptr;
  if (framing != nullptr && reader != nullptr) {
    log = log_for(*framing);
    log->add(reader);
    viewer->set_log(log);
  }
  diag("rtmp-app(%p) add %s(%p)", (void*)this, kind.name, (void*)viewer);
  const std::string meta = encode_metadata();
  if (!meta.empty()) viewer->put_rtmp(rtmp_msg::kData, meta, 0);
  // With the GOP cache on, a late joiner starts from the cache at the next message instead.
  if (log != nullptr && serves(kind) && !(RTMPConfig::mEnableGop && gop_enabled))
    offer_unflushed(*log, *viewer, *kind.rules);
}

void RTMPApplication::delete_viewer(HubViewer* viewer) {
  CAutoLock guard(hub_lock);
  auto same = [viewer](const viewer_slot& s) { return s.viewer == viewer; };
  auto it = std::find_if(viewers_.begin(), viewers_.end(), same);
  if (it == viewers_.end()) return;
  const ViewerKind& kind = *it->kind;
  viewers_.erase(it);
  auto offered = std::find_if(offered_.begin(), offered_.end(), same);
  if (offered != offered_.end()) offered_.erase(offered);
  const LogFraming* framing = viewer->log_framing();
  LogViewer* reader = viewer->log_viewer();
  if (framing != nullptr && reader != nullptr) {
    // Its own coroutine has ended: no write of it still reads the log.
    log_for(*framing)->remove(reader);
    viewer->set_log(nullptr);
  }
  viewer->set_application(nullptr);
  diag("rtmp-app(%p) delete %s(%p)", (void*)this, kind.name, (void*)viewer);
}

void RTMPApplication::replay_viewer(HubViewer* viewer) {
  CAutoLock guard(hub_lock);
  auto same = [viewer](const viewer_slot& s) { return s.viewer == viewer; };
  auto it = std::find_if(viewers_.begin(), viewers_.end(), same);
  if (it == viewers_.end()) return;
  const LogFraming* framing = viewer->log_framing();
  LogViewer* reader = viewer->log_viewer();
  if (framing != nullptr && reader != nullptr) log_for(*framing)->stop(reader);
  if (std::find_if(offered_.begin(), offered_.end(), same) == offered_.end())
    offered_.push_back(*it);
}

bool RTMPApplication::can_recycle() {
  CAutoLock guard(hub_lock);
  if (publisher != nullptr || !viewers_.empty() || !forwards.empty() || teardowns_pending_ != 0)
    return false;
  if (held_until_ != 0 && Brennavoltique::monotonic_ms() < held_until_) return false;
  // An output with viewers of its own (RTSP players) keeps the stream as a viewer does.
  for (const output_slot& slot : outputs_)
    if (slot.out && slot.out->in_use()) return false;
  return true;
}

void RTMPApplication::heartbeat() {
  CAutoLock guard(hub_lock);
  if (publisher) publisher->send_ping();
}

void RTMPApplication::flush_quiet_logs() {
  CAutoLock guard(hub_lock);
  const st_utime_t now = st_utime_last_clock();
  const st_utime_t batch = static_cast<st_utime_t>(BatchPace::interval_ms()) * 1000;
  const size_t cap = static_cast<size_t>(RTMPConfig::mFlvBlock) * 1024;
  for (log_slot& slot : logs_) {
    if (slot.log->empty() || now - slot.flushed_at < batch) continue;
    slot.flushed_at = now;
    slot.log->flush(cap);
  }
}

std::deque<rtmp_node> RTMPApplication::get_all_session() {
  std::deque<rtmp_node> out;
  CAutoLock guard(hub_lock);
  const std::string self = ptr_text(this);
  const std::string gop =
      ", gop size: " + std::to_string(gop_size) + ", gop time: " + std::to_string(gop_time);
  if (publisher) {
    out.emplace_back(RTMP_TYPE_APP, "rtmp-app(obj: " + self + gop +
                                        ", time: " + publisher->publisher_time() +
                                        ", rate: " + publisher->publisher_rate() + ")");
    if (RTMPConfig::mHttpEnable && rtmp_offered_) {
      const std::string purl = publisher->stream_key();
      out.emplace_back(RTMP_TYPE_APP, "http-flv(obj: all, url: " +
                                          HTTPUtils::flv_url(false, purl, false) + ".flv)");
      // The upgrade is answered on the stream's path without ".flv": a request for the .flv
      // file is a plain HTTP-FLV play whatever its headers say.
      out.emplace_back(RTMP_TYPE_APP, "websock-flv(obj: all, url: " +
                                          HTTPUtils::flv_url(false, purl, true) + ")");
      if (webrtc)
        out.emplace_back(RTMP_TYPE_APP, "rtmp-webrtc(obj: all, url: " +
                                            HTTPUtils::flv_url(true, purl, false) + ".wms)");
    }
    out.emplace_back(RTMP_TYPE_PUBLISHER, publisher->publisher_info());
  } else {
    out.emplace_back(RTMP_TYPE_APP, "rtmp-app(obj: " + self + gop + ")");
  }
  for (output_slot& slot : outputs_)
    if (slot.out) out.emplace_back(static_cast<rtmp_type>(slot.stats_kind), slot.out->get_info());
  // The viewers of each kind together, the relay forwards between the RTMP players and the rest.
  auto list_viewers = [&](const ViewerKind& kind) {
    if (!serves(kind)) return;
    for (const viewer_slot& slot : viewers_)
      if (slot.kind == &kind)
        out.emplace_back(static_cast<rtmp_type>(kind.stats_kind), slot.viewer->get_info(true));
  };
  relay_nodes(out, true);
  list_viewers(viewer_kinds::kRtmpPlayer);
  relay_nodes(out, false);
  list_viewers(viewer_kinds::kFlv);
  return out;
}

std::deque<std::string> RTMPApplication::get_player_count() {
  std::deque<std::string> out;
  CAutoLock guard(hub_lock);
  for (const ViewerKind* kind : {&viewer_kinds::kRtmpPlayer, &viewer_kinds::kFlv}) {
    if (!serves(*kind)) continue;
    const size_t n = std::count_if(viewers_.begin(), viewers_.end(),
                                   [kind](const viewer_slot& s) { return s.kind == kind; });
    out.push_back(std::string(kind->count) + ":" + std::to_string(n));
  }
  for (output_slot& slot : outputs_) {
    if (!slot.out) continue;
    std::string count = slot.out->viewer_count();
    if (!count.empty()) out.push_back(std::move(count));
  }
  return out;
}
