#pragma once
// The time line of one stream as its consumers see it, and the one rule that says where it breaks.
//
// A publisher that reconnects starts its timestamps again (mostly from 0), and a broken encoder or
// a wrapped clock makes a publisher's time leap by hours. Players, FLV sessions and RTSP viewers
// that stay connected would see time run backwards or stand still for hours, which decoders and
// browser players take for a broken stream ("Non-monotonous DTS", a frozen picture), and
// packagers would list segments hours long. So:
// - the first publisher's timestamps pass unchanged;
// - a later publisher's first frame is a seam: it is placed right after the newest decode AND
//   presentation time the consumers have seen (a B-frame stream presents its pictures after
//   decoding them, so a seam placed by decode time alone can present the next picture before the
//   last one);
// - a frame whose time leaps beyond the bounds below is a seam too: it goes on one frame step
//   after its medium's newest frame, as if the leap had not been. Each medium follows the leap
//   at its own first leapt frame (an encoder still sends pictures stamped before the leap after
//   audio stamped after it), and the two media's leaps by about the same time are one break;
// - the frames after a seam keep their own spacing from there, so time runs on at the real pace;
// - every seam is a break of the timeline: the run number goes up, and each message carries the
//   run it belongs to, so packagers mark a discontinuity exactly there and nowhere else (a late
//   audio header, or metadata sent again, is no break).
#include <cstdint>

class TimelineOffset {
 public:
  // How far after the newest time of the previous publisher the next one's first frame lands:
  // about one video frame.
  static constexpr uint64_t kRestartStepMs = 40;
  // A frame later than its medium's previous one by more than this, beyond the wall-clock time
  // that passed between them, is a leap forward. Real encoders step by one frame (a B-frame clip
  // steps its decode time evenly); a publisher that stalls and comes back stamps its frames with
  // the time that passed, which the wall clock allows for.
  static constexpr int64_t kJumpForwardMs = 5000;
  // A frame earlier than its medium's newest by more than this is a leap back. Decode times of one
  // medium only rise; B-frame reordering moves presentation times (not decode times) by a few
  // frames, and audio and video interleave by a fraction of a second, not more.
  static constexpr int64_t kJumpBackMs = 1000;

  // What a message is for the rule: only audio frames and pictures carry the stream's time;
  // headers, metadata and end markers take the current offset and decide nothing.
  enum class Medium : uint8_t { kOther = 0, kAudio = 1, kVideo = 2 };

  // A new publisher is attached: its first frame continues the stream.
  void restart();
  // The consumers' time of a message stamped `ts` by the current publisher; `composition` is a
  // picture's presentation minus decode time, `now_ms` the wall clock in milliseconds.
  uint64_t apply(uint64_t ts, Medium medium = Medium::kOther, int32_t composition = 0,
                 int64_t now_ms = 0);
  // What is added to the publisher's times of that medium.
  int64_t offset(Medium medium = Medium::kVideo) const { return offsets_[int(medium)]; }
  // The run of the messages applied last: 0 for the first, one more at every break.
  uint32_t run() const { return run_; }

 private:
  struct Newest {
    bool seen = false;
    int64_t dts = 0;       // consumers' decode time of its newest frame
    int64_t pts = 0;       // the newest presentation time of its frames
    int64_t step = 0;      // the last positive decode-time step between two of its frames
    int64_t wall_ms = 0;   // when its newest frame came
  };
  // Sets every medium's offset to place a message stamped `ts` right after everything the
  // consumers have seen. False (offsets kept) when they have seen no frame yet.
  bool place(int64_t ts, int32_t composition, int64_t step);
  bool leaped(const Newest& n, int64_t out, int64_t now_ms) const;

  bool restart_pending_ = false;  // a new publisher's first frame has not come yet
  bool headers_placed_ = false;   // its headers took the offset its first frame will refine
  // By Medium; headers and metadata take the pictures' offset (the audio's in a stream without).
  int64_t offsets_[3] = {0, 0, 0};
  uint32_t run_ = 0;
  Newest media_[3];  // by Medium; kOther unused
  // The latest leap, until the other medium has followed it: its size and whose it was.
  bool leap_open_ = false;
  Medium leap_medium_ = Medium::kOther;
  int64_t leap_size_ = 0;
};
