#pragma once
// The admission rule of a viewer's send queue, written once for the viewers that queue by bytes
// (HTTP-FLV, WebSocket-FLV, RTSP): while the bytes the viewer still holds exceed its cap, new media
// is dropped; once video was dropped, the viewer takes video again only from a key frame, so its
// picture is never built on a missing reference. Audio is not held back meanwhile.
//
// Video offered in pieces (an RTSP stream relayed packet by packet) is taken or dropped a frame at
// a time: a frame whose first piece was taken is taken to its end, over the cap if need be (up to
// twice the cap, past which the viewer is too slow to be kept whole), and a frame whose first
// piece was dropped, or that began before the viewer came, is dropped to its end. A frame with
// some of its pieces missing is a broken picture.
#include <cstddef>

class ViewerGate {
 public:
  enum class Verdict {
    kTake,     // queue it
    kFull,     // dropped: over the cap
    kWaitKey,  // dropped: video before the key frame it waits for, or the rest of a dropped frame
  };

  // `key_frame`: a decoder can start here. `starts_frame`: the first piece of a frame (a whole
  // frame is one).
  Verdict offer(size_t held, size_t cap, bool video, bool key_frame, bool starts_frame = true) {
    if (video && !starts_frame) {
      if (in_frame_ && held <= 2 * cap) return Verdict::kTake;
      if (!in_frame_ && !key_frame) return Verdict::kWaitKey;
    }
    if (held > cap) {
      if (video) {
        wait_key_ = true;
        in_frame_ = false;
      }
      return Verdict::kFull;
    }
    if (video && wait_key_) {
      if (!key_frame) {
        in_frame_ = false;
        return Verdict::kWaitKey;
      }
      wait_key_ = false;
    }
    if (video) in_frame_ = true;
    return Verdict::kTake;
  }
  bool waiting_key_frame() const { return wait_key_; }

 private:
  bool wait_key_ = false;
  bool in_frame_ = false;  // the frame being offered in pieces was taken from its first piece
};
