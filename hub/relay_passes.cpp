// Relay forwarding and the gateway link, the hub's side: which targets a stream is relayed to, the
// loop test that keeps a stream from going back to the server it came from, the first relay pass
// and the retry passes (paced by media time, on the hub's relay coroutine), the link to a
// tessaravolke gateway, the metadata to relay clients, and the retirement of clients that closed.
// What a relay client is sent of each media message is the fan-out's (consumer_rules.h).
//
// Rules that keep the hub sound while clients connect on another coroutine:
// - hub_lock is held only to read or change fields, never across a connect, a handshake or a join;
// - a client (relay or gateway link) found closed is taken out under hub_lock and ended (relay_end:
//   disconnected, then deleted) after it is released: ending it joins its coroutines, which may
//   be waiting for hub_lock (a client that leaves on its own calls delete_forward);
// - once the publisher is gone nothing new is attached (add_forward and the gateway-link store
//   refuse), and the relay coroutine is stopped before the remaining clients are torn down.
#include <cstdio>
#include <cstdlib>
#include <new>

#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "rtmp/relay_rules.h"
#include "rtmp/rtmp_forward.h"
#include "rtmp/rtmp_protocol.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/auto_lock.h"
#include "runtime/diag.h"

namespace {

// Time-outs (milliseconds) of one connect plus handshake: a relay target may be far away; a
// gateway is a sibling on the local network and another one can be drawn at the next pass.
constexpr int kRelayConnectTimeoutMs = 9000;
constexpr int kGatewayConnectTimeoutMs = 1500;

// What a relay pass copies from the publisher under hub_lock before it connects anywhere.
struct relay_source : RelaySource {
  amf_object_t metadata;
};

relay_source copy_source(HubPublisher* publisher) {
  relay_source src;
  static_cast<RelaySource&>(src) = publisher->relay_source();
  src.metadata = publisher->metadata();
  return src;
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

// Connects and builds one relay client for a target; null when that failed (already reported).
relay_ptr make_relay(RTMPApplication* hub, const std::string& target, const std::string& rewrite,
                     const relay_source& src, bool retry) {
  std::unique_ptr<RTMPForward> client;
  try {
    client.reset(new RTMPForward(hub));
  } catch (...) {
  }
  if (client != nullptr && client->connect(target, kRelayConnectTimeoutMs) == 0) {
    client->set_stream(src.stream);
    client->set_rewrite(rewrite);
    client->set_conninfo(src.conninfo);
    client->set_metadata(src.metadata);
    if (client->rtmp_build() == 0) {
      diag(retry ? "rtmp-app(%p) try build forward %s" : "rtmp-app(%p) build forward %s",
           (void*)hub, target.c_str());
      return relay_ptr(client.release());
    }
    diag(retry ? "rtmp-app(%p) try create forward client(%s) failed0!"
               : "rtmp-app(%p) create forward client(%s) failed0!",
         (void*)hub, target.c_str());
  }
  // Ended (disconnected and deleted) as every client the hub lets go.
  relay_ptr(client.release());
  diag(retry ? "rtmp-app(%p) try create forward client(%s) failed1!"
             : "rtmp-app(%p) create forward client(%s) failed1!",
       (void*)hub, target.c_str());
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// forward list

void relay_end::operator()(HubRelay* client) const {
  client->disconnect();
  delete client;
}

relay_ptr RTMPApplication::add_forward(relay_ptr client) {
  CAutoLock guard(hub_lock);
  if (publisher == nullptr) return client;
  diag("rtmp-app(%p) add forward(%p)", (void*)this, (void*)client.get());
  forwards.push_back(std::move(client));
  return nullptr;
}

void RTMPApplication::delete_forward(HubRelay* client) {
  CAutoLock guard(hub_lock);
  for (auto it = forwards.begin(); it != forwards.end(); ++it) {
    if (it->get() == client) {
      // Its owner is ending it right now: leave the object to that owner.
      (void)it->release();
      forwards.erase(it);
      diag("rtmp-app(%p) delete forward(%p)", (void*)this, (void*)client);
      return;
    }
  }
}

void RTMPApplication::set_webrtc_link(relay_ptr link) {
  relay_ptr old;
  {
    CAutoLock guard(hub_lock);
    old = std::move(webrtc);
    webrtc = std::move(link);
  }
  destroy_webrtc(old);
}

void RTMPApplication::recycle_forward() {
  std::vector<relay_ptr> closed;
  relay_ptr link;
  {
    CAutoLock guard(hub_lock);
    for (auto it = forwards.begin(); it != forwards.end();) {
      if ((*it)->is_close()) {
        try_forwards.push_back(RTMP_tryVhost{(*it)->get_url(), (*it)->get_rewrite()});
        closed.push_back(std::move(*it));
        it = forwards.erase(it);
      } else {
        ++it;
      }
    }
    if (webrtc != nullptr && webrtc->is_close()) link = std::move(webrtc);
  }
  for (relay_ptr& client : closed) {
    diag("rtmp-app(%p) recycle forward(%p)!", (void*)this, (void*)client.get());
    client.reset();
  }
  // A closed gateway link is rebuilt, perhaps with another gateway, at a later retry pass.
  destroy_webrtc(link);
}

void RTMPApplication::end_relays(std::vector<relay_ptr>& forwards_out, relay_ptr link) {
  // The relay coroutine first, so that no pass attaches a client while the rest goes.
  destroy_forward();
  for (relay_ptr& client : forwards_out) {
    diag("rtmp-app(%p) delete forward(%p)!", (void*)this, (void*)client.get());
    client.reset();
  }
  forwards_out.clear();
  destroy_webrtc(link);
}

void RTMPApplication::relay_nodes(std::deque<rtmp_node>& out, bool webrtc_only) {
  if (webrtc_only) {
    if (webrtc != nullptr) out.emplace_back(RTMP_TYPE_WEBRTC, webrtc->get_info(true));
    return;
  }
  for (relay_ptr& client : forwards) out.emplace_back(RTMP_TYPE_FORWARD, client->get_info(true));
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
  if (tryforward_running || teardowns_pending_ > 0) {
    // The relay coroutine is busy with a retry pass, or a previous publisher's teardown is joining
    // it; it must not be joined under hub_lock: the targets wait on the retry list for the next
    // check instead.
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
  std::vector<RTMP_vhost> configs;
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
  std::vector<RTMP_tryVhost> untried;
  for (const RTMP_vhost& entry : configs) {
    for (const std::string& target : entry.forwards) {
      if (forward_stopping) {
        untried.push_back(RTMP_tryVhost{target, entry.rewrite});
        continue;
      }
      if (skip_loop(this, origin, target)) continue;
      relay_ptr client = make_relay(this, target, entry.rewrite, src, false);
      if (client != nullptr) {
        add_forward(std::move(client));  // given back (and ended here) once the publisher left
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
  std::vector<RTMP_tryVhost> work;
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
    relay_ptr link;
    build_webrtc(link);
    if (link != nullptr) {
      {
        CAutoLock guard(hub_lock);
        if (publisher != nullptr && webrtc == nullptr) webrtc = std::move(link);
      }
      destroy_webrtc(link);  // not stored: the publisher left or another link came first
    }
  }
  const relay_origin_key origin = origin_of(src);
  for (auto it = work.begin(); it != work.end();) {
    if (forward_stopping) break;
    if (skip_loop(this, origin, it->target)) {
      ++it;
      continue;
    }
    relay_ptr client = make_relay(this, it->target, it->rewrite, src, true);
    if (client == nullptr) {
      ++it;
      continue;
    }
    if (add_forward(std::move(client)) == nullptr)
      it = work.erase(it);
    else
      ++it;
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
  const uint64_t ts = buf->msg_timestamp;
  if (retry_time == 0) {
    retry_time = ts;
    return;
  }
  // Unsigned on purpose: a timestamp that goes back (a new publisher) counts as a long step.
  if (ts - retry_time <= retry_interval) return;
  retry_time = ts;
  if (tryforward_running) return;
  if (teardowns_pending_ > 0) return;  // the relay coroutine is being joined by a teardown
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

void RTMPApplication::build_webrtc(relay_ptr& link) {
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
  std::unique_ptr<RTMPForward> client;
  try {
    client.reset(new RTMPForward(this));
  } catch (...) {
    return;
  }
  client->set_webrtc(true);
  char name[48];
  snprintf(name, sizeof name, "webrtc:%p", (void*)client.get());
  client->setName(name);
  if (client->connect(host.rtmp, kGatewayConnectTimeoutMs) != 0) {
    relay_ptr(client.release());
    diag("rtmp-app(%p) connect tessaravolke(%s) failed!", (void*)this, host.rtmp.c_str());
    return;
  }
  // No rewrite: the gateway sees the publisher's own tcUrl and stream name.
  client->set_stream(src.stream);
  client->set_conninfo(src.conninfo);
  client->set_metadata(src.metadata);
  if (client->rtmp_build() != 0) {
    relay_ptr(client.release());
    diag("rtmp-app(%p) build tessaravolke(%s) failed!", (void*)this, host.rtmp.c_str());
    return;
  }
  rtmpManager.add_webrtc(url_, host);
  diag("rtmp-app(%p) build tessaravolke(%s) success.", (void*)this, host.rtmp.c_str());
  link.reset(client.release());
}

void RTMPApplication::destroy_webrtc(relay_ptr& link) {
  if (link == nullptr) return;
  rtmpManager.del_webrtc(url_);
  link.reset();
}

// ---------------------------------------------------------------------------------------------
// metadata to relay clients (under hub_lock)

void RTMPApplication::meta_to_relays(const std::string& meta) {
  // Only to clients the target has accepted: before that the metadata could only be refused, and
  // a client that gets ready sends the publisher's metadata itself.
  if (webrtc != nullptr && !webrtc->is_close() && webrtc->is_ready())
    webrtc->put_rtmp(rtmp_msg::kData, webrtc->media_stream_id(), meta, 0, rtmp_csid::kStatus);
  for (relay_ptr& client : forwards)
    if (!client->is_close() && client->is_ready())
      client->put_rtmp(rtmp_msg::kData, client->media_stream_id(), meta, 0, rtmp_csid::kStatus);
}
