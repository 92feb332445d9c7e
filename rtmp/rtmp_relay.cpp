// Relay forwarding and the gateway link, the hub's side: which targets a stream is relayed to, the
// loop test that keeps a stream from going back to the server it came from, the first relay pass
// and the retry passes (paced by media time, on the hub's relay coroutine), the link to a
// tessaravolke gateway, the per-message steps of the fan-out for relay clients, and the retirement
// of clients that closed.
//
// Rules that keep the hub sound while clients connect on another coroutine:
// - hub_lock is held only to read or change fields, never across a connect, a handshake or a join;
// - a client (relay or gateway link) found closed is taken out under hub_lock and disconnected and
//   deleted after it is released: its coroutines may be waiting for hub_lock to give buffers back;
// - once the publisher is gone nothing new is attached (add_forward and the gateway-link store
//   refuse), and the relay coroutine is stopped before the remaining clients are torn down.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "rtmp/relay_rules.h"
#include "rtmp/rtmp_application.h"
#include "rtmp/rtmp_forward.h"
#include "rtmp/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "rtmp/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"

namespace {

// Time-outs (milliseconds) of one connect plus handshake: a relay target may be far away; a
// gateway is a sibling on the local network and another one can be drawn at the next pass.
constexpr int kRelayConnectTimeoutMs = 9000;
constexpr int kGatewayConnectTimeoutMs = 1500;

constexpr uint8_t kTypeAudio = 8;
constexpr uint8_t kTypeVideo = 9;
constexpr uint8_t kTypeData = 18;
// Chunk streams of the sequence headers and the metadata sent to a relay client.
constexpr int kAudioChunkStream = 6;
constexpr int kVideoChunkStream = 7;
constexpr int kDataChunkStream = 5;

// What a relay pass copies from the publisher under hub_lock before it connects anywhere.
struct relay_source {
  std::string stream;
  std::string peer;
  amf_object_t conninfo;
  amf_object_t metadata;
};

relay_source copy_source(RTMPSession* publisher) {
  return relay_source{publisher->get_stream(), publisher->get_host(), publisher->get_conninfo(),
                      publisher->get_metadata_object()};
}

// The loop test of one pass: the server the publisher relays from, if it is a relay of ours.
struct relay_origin_key {
  bool valid = false;
  std::string host;
  uint16_t port = 0;
  std::string text() const { return host + ":" + std::to_string(port); }
};

relay_origin_key origin_of(const relay_source& src) {
  relay_origin_key key;
  key.valid = relay_origin(src.peer, src.conninfo, key.host, key.port);
  return key;
}

bool skip_loop(RTMPApplication* hub, const relay_origin_key& key, const std::string& target) {
  if (!key.valid || !relay_is_loop(target, key.host, key.port)) return false;
  diag("rtmp-app(%p) filter loopback forward(%s)", (void*)hub, key.text().c_str());
  return true;
}

// The message stream a relay client's headers and metadata go on: the one its media goes on.
// Shared (pack mode 1) chunk lists are built once for every receiver with stream 1.
uint32_t media_stream_of(const RTMPForward* client) {
  return RTMPConfig::mPackMode == 1 ? 1 : client->m_media_stream_id;
}

RTMPForward* new_forward(RTMPApplication* hub) {
  try {
    return new RTMPForward(hub);
  } catch (...) {
    return nullptr;
  }
}

// Connects and builds one relay client for a target; null when that failed (already reported).
RTMPForward* make_relay(RTMPApplication* hub, const std::string& target,
                        const std::string& rewrite, const relay_source& src, bool retry) {
  RTMPForward* client = new_forward(hub);
  if (client != nullptr && client->connect(target, kRelayConnectTimeoutMs) == 0) {
    client->set_stream(src.stream);
    client->set_rewrite(rewrite);
    client->set_conninfo(src.conninfo);
    client->set_metadata(src.metadata);
    if (client->rtmp_build() == 0) {
      diag(retry ? "rtmp-app(%p) try build forward %s" : "rtmp-app(%p) build forward %s",
           (void*)hub, target.c_str());
      return client;
    }
    diag(retry ? "rtmp-app(%p) try create forward client(%s) failed0!"
               : "rtmp-app(%p) create forward client(%s) failed0!",
         (void*)hub, target.c_str());
    client->disconnect();
  }
  delete client;
  diag(retry ? "rtmp-app(%p) try create forward client(%s) failed1!"
             : "rtmp-app(%p) create forward client(%s) failed1!",
       (void*)hub, target.c_str());
  return nullptr;
}

// Whether a relay client should get the headers and frames of this message at all.
bool relay_takes_media(RTMPForward* client, bool video_ready, bool video) {
  if (!client->is_ready()) {
    client->expire_unready();
    return false;
  }
  return video || !video_ready || client->is_spspps();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// forward list

bool RTMPApplication::add_forward(RTMPForward* client) {
  CAutoLock guard(hub_lock);
  if (publisher == nullptr) return false;
  forwards.push_back(client);
  diag("rtmp-app(%p) add forward(%p)", (void*)this, (void*)client);
  return true;
}

void RTMPApplication::delete_forward(RTMPForward* client) {
  CAutoLock guard(hub_lock);
  for (auto it = forwards.begin(); it != forwards.end(); ++it) {
    if (*it == client) {
      forwards.erase(it);
      diag("rtmp-app(%p) delete forward(%p)", (void*)this, (void*)client);
      return;
    }
  }
}

void RTMPApplication::recycle_forward() {
  std::deque<RTMPForward*> closed;
  RTMPForward* link = nullptr;
  {
    CAutoLock guard(hub_lock);
    for (auto it = forwards.begin(); it != forwards.end();) {
      if ((*it)->is_close()) {
        try_forwards.push_back(RTMP_tryVhost{(*it)->get_url(), (*it)->get_rewrite()});
        closed.push_back(*it);
        it = forwards.erase(it);
      } else {
        ++it;
      }
    }
    if (webrtc != nullptr && webrtc->is_close()) {
      link = webrtc;
      webrtc = nullptr;
    }
  }
  for (RTMPForward* client : closed) {
    diag("rtmp-app(%p) recycle forward(%p)!", (void*)this, (void*)client);
    client->disconnect();
    delete client;
  }
  // A closed gateway link is rebuilt, perhaps with another gateway, at a later retry pass.
  destroy_webrtc(link);
}

void RTMPApplication::end_relays(std::deque<RTMPForward*>& forwards_out, RTMPForward* link) {
  // The relay coroutine first, so that no pass attaches a client while the rest goes.
  destroy_forward();
  for (RTMPForward* client : forwards_out) {
    diag("rtmp-app(%p) delete forward(%p)!", (void*)this, (void*)client);
    client->disconnect();
    delete client;
  }
  forwards_out.clear();
  destroy_webrtc(link);
}

void RTMPApplication::relay_nodes(std::deque<rtmp_node>& out, bool webrtc_only) {
  if (webrtc_only) {
    if (webrtc != nullptr) out.emplace_back(RTMP_TYPE_WEBRTC, webrtc->get_info(true));
    return;
  }
  for (RTMPForward* client : forwards) out.emplace_back(RTMP_TYPE_FORWARD, client->get_info(true));
}

// ---------------------------------------------------------------------------------------------
// relay coroutine and passes

int RTMPApplication::forward_proc(long, void* hub, std::function<int()>&) {
  static_cast<RTMPApplication*>(hub)->build_forward();
  return 0;
}

int RTMPApplication::tryforward_proc(long, void* hub, std::function<int()>&) {
  static_cast<RTMPApplication*>(hub)->build_tryforward();
  return 0;
}

void RTMPApplication::destroy_forward() {
  forward_stopping = true;
  forward_thread.stop();
  forward_stopping = false;
}

void RTMPApplication::start_first_relay_pass() {
  forward_started = true;
  forward_stopping = false;
  if (forward_configs.empty()) return;
  if (tryforward_running) {
    // The relay coroutine is busy with a retry pass, which must not be joined under hub_lock:
    // the targets wait on the retry list for the next check instead.
    for (const RTMP_vhost& entry : forward_configs)
      for (const std::string& target : entry.forwards)
        try_forwards.push_back(RTMP_tryVhost{target, entry.rewrite});
    return;
  }
  // No pass runs now (the last one ended without yielding after its final step); this only
  // collects its finished coroutine.
  forward_thread.stop();
  forward_thread.setSink(Brennavoltique::ITaskSink(this, &RTMPApplication::forward_proc));
  if (forward_thread.start() != 0) {
    forward_started = false;
    diag("rtmp-app(%p) create forward proc failed", (void*)this);
  }
}

void RTMPApplication::build_forward() {
  relay_source src;
  std::deque<RTMP_vhost> configs;
  {
    CAutoLock guard(hub_lock);
    if (publisher == nullptr) {
      for (const RTMP_vhost& entry : forward_configs)
        for (const std::string& target : entry.forwards)
          try_forwards.push_back(RTMP_tryVhost{target, entry.rewrite});
      return;
    }
    src = copy_source(publisher);
    configs = forward_configs;
  }
  const relay_origin_key origin = origin_of(src);
  // Targets not tried because the pass was told to stop go to the retry list, not into oblivion.
  std::deque<RTMP_tryVhost> untried;
  for (const RTMP_vhost& entry : configs) {
    for (const std::string& target : entry.forwards) {
      if (forward_stopping) {
        untried.push_back(RTMP_tryVhost{target, entry.rewrite});
        continue;
      }
      if (skip_loop(this, origin, target)) continue;
      RTMPForward* client = make_relay(this, target, entry.rewrite, src, false);
      if (client != nullptr) {
        if (!add_forward(client)) {
          client->disconnect();
          delete client;
        }
        continue;
      }
      CAutoLock guard(hub_lock);
      try_forwards.push_back(RTMP_tryVhost{target, entry.rewrite});
    }
  }
  if (!untried.empty()) {
    CAutoLock guard(hub_lock);
    try_forwards.insert(try_forwards.end(), untried.begin(), untried.end());
  }
}

void RTMPApplication::build_tryforward() {
  relay_source src;
  std::deque<RTMP_tryVhost> work;
  bool want_link = false;
  {
    CAutoLock guard(hub_lock);
    if (publisher == nullptr) {
      guard.unLock();
      tryforward_running = false;
      return;
    }
    src = copy_source(publisher);
    work.swap(try_forwards);
    want_link = webrtc == nullptr && !RTMPConfig::mWebRtcHost.empty();
  }
  if (want_link && !forward_stopping) {
    RTMPForward* link = nullptr;
    build_webrtc(link);
    if (link != nullptr) {
      bool stored = false;
      {
        CAutoLock guard(hub_lock);
        if (publisher != nullptr && webrtc == nullptr) {
          webrtc = link;
          stored = true;
        }
      }
      if (!stored) destroy_webrtc(link);
    }
  }
  const relay_origin_key origin = origin_of(src);
  for (auto it = work.begin(); it != work.end();) {
    if (forward_stopping) break;
    if (skip_loop(this, origin, it->target)) {
      ++it;
      continue;
    }
    RTMPForward* client = make_relay(this, it->target, it->rewrite, src, true);
    if (client == nullptr) {
      ++it;
      continue;
    }
    if (add_forward(client)) {
      it = work.erase(it);
    } else {
      client->disconnect();
      delete client;
      ++it;
    }
  }
  if (!work.empty()) {
    CAutoLock guard(hub_lock);
    // Targets whose clients closed while this pass ran are kept, and go first: they answered a
    // moment ago, while the ones left here have just failed.
    try_forwards.insert(try_forwards.end(), work.begin(), work.end());
  }
  tryforward_running = false;
}

void RTMPApplication::timer_tryforward(SharedBuffer* buf) {
  const uint64_t ts = buf->m_timestamp;
  if (retry_time == 0) {
    retry_time = ts;
    return;
  }
  // Unsigned on purpose: a timestamp that goes back (a new publisher) counts as a long step.
  if (ts - retry_time <= retry_interval) return;
  retry_time = ts;
  if (tryforward_running) return;
  bool work = false;
  {
    CAutoLock guard(hub_lock);
    work = publisher != nullptr &&
           (!try_forwards.empty() || (webrtc == nullptr && !RTMPConfig::mWebRtcHost.empty()));
  }
  if (!work) return;
  forward_stopping = false;
  tryforward_running = true;
  destroy_forward();
  forward_thread.setSink(Brennavoltique::ITaskSink(this, &RTMPApplication::tryforward_proc));
  if (forward_thread.start() != 0) {
    tryforward_running = false;
    diag("rtmp-app(%p) create try forward proc failed.", (void*)this);
  }
}

// ---------------------------------------------------------------------------------------------
// gateway link

void RTMPApplication::build_webrtc(RTMPForward*& link) {
  link = nullptr;
  relay_source src;
  {
    CAutoLock guard(hub_lock);
    if (publisher == nullptr) return;
    src = copy_source(publisher);
  }
  const std::deque<RTMP_webrtc>& hosts = RTMPConfig::mWebRtcHost;
  if (hosts.empty()) return;
  const RTMP_webrtc host = hosts[static_cast<size_t>(rand()) % hosts.size()];
  RTMPForward* client = new_forward(this);
  if (client == nullptr) return;
  client->set_webrtc(true);
  char name[48];
  snprintf(name, sizeof name, "webrtc:%p", (void*)client);
  client->setName(name);
  if (client->connect(host.rtmp, kGatewayConnectTimeoutMs) != 0) {
    delete client;
    diag("rtmp-app(%p) connect tessaravolke(%s) failed!", (void*)this, host.rtmp.c_str());
    return;
  }
  // No rewrite: the gateway sees the publisher's own tcUrl and stream name.
  client->set_stream(src.stream);
  client->set_conninfo(src.conninfo);
  client->set_metadata(src.metadata);
  if (client->rtmp_build() != 0) {
    client->disconnect();
    delete client;
    diag("rtmp-app(%p) build tessaravolke(%s) failed!", (void*)this, host.rtmp.c_str());
    return;
  }
  rtmpManager.add_webrtc(url_, host);
  diag("rtmp-app(%p) build tessaravolke(%s) success.", (void*)this, host.rtmp.c_str());
  link = client;
}

void RTMPApplication::destroy_webrtc(RTMPForward*& link) {
  if (link == nullptr) return;
  rtmpManager.del_webrtc(url_);
  link->disconnect();
  delete link;
  link = nullptr;
}

// ---------------------------------------------------------------------------------------------
// fan-out steps (all under hub_lock)

namespace {

// The AAC header step of a relay client, then its frame; true when it kept the buffer.
bool relay_audio(RTMPForward* client, SharedBuffer* buf, bool seq, const std::string& aac_header) {
  if ((seq && client->is_aachdr()) || (!client->is_aachdr() && !aac_header.empty())) {
    client->has_aachdr();
    client->put_rtmp(kTypeAudio, media_stream_of(client), aac_header,
                     RTMPApplication::header_time(buf->m_timestamp), kAudioChunkStream);
  }
  return client->is_aachdr() && client->put_data(buf, false) == 0;
}

}  // namespace

void RTMPApplication::dispatch_audio_webrtc(SharedBuffer* buf, bool seq, bool& kept) {
  // A closed link is left in place here and retired by recycle_forward once hub_lock is free
  // (dispatch_forward reports it).
  RTMPForward* link = webrtc;
  if (link == nullptr || link->is_close()) return;
  if (!relay_takes_media(link, video_ready, false)) return;
  if (relay_audio(link, buf, seq, aac_header)) {
    buf->add_ref(1);
    kept = true;
  }
}

namespace {

// The video header step of a relay client, then its frame; true when it kept the buffer.
bool relay_video(RTMPForward* client, SharedBuffer* buf, bool seq, const std::string& sps_pps) {
  const bool key = buf->is_video_keyframe();
  if ((seq && client->is_spspps()) || (!client->is_spspps() && key)) {
    if (key) client->has_spspps();
    // Just ahead of the frame it precedes, so the target sees its timestamps go forward.
    client->put_rtmp(kTypeVideo, media_stream_of(client), sps_pps,
                     RTMPApplication::header_time(buf->m_timestamp), kVideoChunkStream);
    diag("%s inital video spspps!", client->get_info(false).c_str());
  }
  return client->is_spspps() && client->put_data(buf, false) == 0;
}

}  // namespace

void RTMPApplication::dispatch_video_webrtc(SharedBuffer* buf, bool seq, bool& kept) {
  RTMPForward* link = webrtc;
  if (link == nullptr || link->is_close() || !relay_takes_media(link, video_ready, true)) return;
  if (relay_video(link, buf, seq, sps_pps)) {
    buf->add_ref(1);
    kept = true;
  }
}

void RTMPApplication::dispatch_forward(SharedBuffer* buf, bool seq, bool video, bool& kept,
                                       bool& closed_met) {
  // Audio and video differ only in the header step and the header it repeats.
  bool (*const step)(RTMPForward*, SharedBuffer*, bool, const std::string&) =
      video ? &relay_video : &relay_audio;
  const std::string& header = video ? sps_pps : aac_header;
  if (webrtc != nullptr && webrtc->is_close()) closed_met = true;
  for (RTMPForward* client : forwards) {
    if (client->is_close()) {
      closed_met = true;
      continue;
    }
    if (!relay_takes_media(client, video_ready, video)) continue;
    if (step(client, buf, seq, header)) {
      buf->add_ref(1);
      kept = true;
    }
  }
}

void RTMPApplication::meta_to_relays(const std::string& meta) {
  // Only to clients the target has accepted: before that the metadata could only be refused, and
  // a client that gets ready sends the publisher's metadata itself.
  if (webrtc != nullptr && !webrtc->is_close() && webrtc->is_ready())
    webrtc->put_rtmp(kTypeData, media_stream_of(webrtc), meta, 0, kDataChunkStream);
  for (RTMPForward* client : forwards)
    if (!client->is_close() && client->is_ready())
      client->put_rtmp(kTypeData, media_stream_of(client), meta, 0, kDataChunkStream);
}
