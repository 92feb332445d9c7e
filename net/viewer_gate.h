#pragma once
// The admission rule of a viewer's send queue, written once for the viewers that queue by bytes
// (HTTP-FLV, WebSocket-FLV, RTSP): while the bytes the viewer still holds exceed its cap, new media
// is dropped; once video was dropped, the viewer takes video again only from a key frame, so its
// picture is never built on a missing reference. Audio is not held back meanwhile.
#include <cstddef>

class ViewerGate {
 public:
  enum class Verdict {
    kTake,     // queue it
    kFull,     // dropped: over the cap
    kWaitKey,  // dropped: video before the key frame it waits for
  };

  Verdict offer(size_t held, size_t cap, bool video, bool key_frame) {
    if (held > cap) {
      if (video) wait_key_ = true;
      return Verdict::kFull;
    }
    if (video && wait_key_) {
      if (!key_frame) return Verdict::kWaitKey;
      wait_key_ = false;
    }
    return Verdict::kTake;
  }
  bool waiting_key_frame() const { return wait_key_; }

 private:
  bool wait_key_ = false;
};
