#pragma once
// Where a segment join falls for the audio of a stream with video. A segment starts at a video
// key frame, whose picture is presented its composition offset after it is decoded (two frames
// later with B-frames), while audio frames arrive interleaved by decode time. Written as they
// arrive, the audio of the time between the key frame's decoding and its presentation would open
// the new segment ahead of its first picture: a player that starts a segment (hls.js) then holds
// audio with no picture in front of the video and seeks over that hole, and the segment before
// ends with audio missing under its last pictures.
//
// So the segment join is put at the key frame's presentation time for both media: from a key
// unit that starts a segment, the video units wait while the audio presented before that picture
// still goes into the segment being closed; the first audio unit presented at or after it
// releases them, then follows them into the new segment.
//
// Bounded: units wait for at most kMaxHoldTicks of video decode time (audio that stopped or lags
// far releases them by time), and release() writes them at once (the stream's end, a new
// publisher). The units' byte buffers are kept for reuse, up to kSpareBytes each: the usual
// picture of a stream fits and allocates nothing here, while a larger one (a key picture) gets a
// buffer of its own for the time it is written or held. Kept at any size, the buffers that change
// hands at every cut would each grow to the largest picture, several per stream for its life.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PresentationCut {
 public:
  // Times in 90 kHz ticks; `ms` is the frame's decode time in milliseconds, as the segmenter
  // reads it.
  struct Unit {
    int pid = -1;
    int64_t ms = 0;
    bool key = false;
    int64_t pts = 0;
    int64_t dts = 0;
    std::string bytes;
  };
  using Write = std::function<void(const Unit&)>;

  // One second of video decode time.
  static constexpr int64_t kMaxHoldTicks = 90000;
  // The room a buffer kept for reuse may have.
  static constexpr size_t kSpareBytes = 16 * 1024;

  explicit PresentationCut(Write write) : write_(std::move(write)) {}

  // A video unit; `starts_segment`: a key unit the segmenter will start a segment at. Written at
  // once, or kept: then its bytes are taken (swapped with a spare buffer). Either way the caller's
  // string comes back empty, with at most kSpareBytes of room.
  void video(Unit& unit, bool starts_segment);
  // An audio unit: written at once (after the waiting video units once it is presented at or
  // after the waiting key picture). Its bytes are never taken.
  void audio(const Unit& unit);
  // Writes the waiting units.
  void release();
  // Forgets the waiting units unwritten (their segment is given up); their buffers stay spare.
  void drop();
  bool holding() const { return count_ > 0; }

 private:
  void keep(Unit& unit);
  // Empties a buffer kept for reuse, and lets its room go when it is over kSpareBytes.
  static void spare(std::string& bytes);

  Write write_;
  std::vector<Unit> held_;  // the first count_ are waiting; the rest are spare buffers
  size_t count_ = 0;
};
