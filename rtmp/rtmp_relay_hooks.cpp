// Relay forwarding and the gateway link as the hub sees them. Relay clients (RTMPForward) are not
// built yet, so `forwards` stays empty and `webrtc` null, and every hook below is a no-op. The
// fan-out, the attachment code and the statistics already call them at the right places and with
// the right lock state (noted per hook), so the relay code can fill them in without touching the
// rest of the hub.
#include "rtmp/rtmp_application.h"

// Under hub_lock, per audio message: the gateway link's headers and frame.
void RTMPApplication::dispatch_audio_webrtc(SharedBuffer*, bool, bool&) {}
// Under hub_lock: every relay forward; sets closed_met when one was found closed.
void RTMPApplication::dispatch_audio_forward(SharedBuffer*, bool, bool&, bool&) {}
void RTMPApplication::dispatch_video_webrtc(SharedBuffer*, bool, bool&) {}
void RTMPApplication::dispatch_video_forward(SharedBuffer*, bool, bool&, bool&) {}
// Under hub_lock: the encoded onMetaData to the gateway link and every ready forward.
void RTMPApplication::meta_to_relays(const std::string&) {}

// Under hub_lock, at the first metadata of a publish: starts the first relay pass on the hub's
// relay coroutine when the publisher's settings name relay targets.
void RTMPApplication::start_first_relay_pass() {
  forward_started = true;
  forward_stopping = false;
}

// hub_lock released: the relay retry clock, driven by media timestamps.
void RTMPApplication::timer_tryforward(SharedBuffer*) {}
// hub_lock released: retires forwards found closed during a fan-out.
void RTMPApplication::recycle_forward() {}

// hub_lock released, when the publisher leaves: disconnects and deletes the forwards taken out of
// the hub, destroys the gateway link and stops the relay coroutine.
void RTMPApplication::end_relays(std::deque<RTMPForward*>& forwards_out, RTMPForward* link) {
  forwards_out.clear();
  destroy_webrtc(link);
}

// Safe with or without hub_lock held (a link's disconnect takes no hub lock).
void RTMPApplication::destroy_webrtc(RTMPForward*& link) { link = nullptr; }

// Under hub_lock: statistics lines of the gateway link (webrtc_only) or of the forwards.
void RTMPApplication::relay_nodes(std::deque<rtmp_node>&, bool) {}
