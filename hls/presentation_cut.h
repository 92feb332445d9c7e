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
// publisher). A unit's bytes are held only while it waits: a waiting unit takes the caller's
// buffer, which goes once the unit is written or dropped. Kept for reuse, the buffers that change
// hands at every cut would each grow to the stream's largest picture (a key picture, tens of KiB)
// and stay so for its life, several per stream; a cut comes once a segment, and its few
// allocations cost nothing beside the segment's.
//
// The unit a packager builds its next access unit in is a Scratch: the streams of a thread share
// a few such buffers, as only one unit is built at a time (a second one only where a write waits
// for the file writer and another stream's packager runs meanwhile). A buffer of each stream's
// own would keep the room of its largest picture for the stream's life.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runtime/borrowed_room.h"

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

  // A unit whose bytes are borrowed from the thread's shared buffers (BorrowedRoom) for the time
  // one access unit is built and written; they come back empty, their room kept for the next. A
  // unit kept at a cut takes the bytes along, and then nothing comes back.
  class Scratch {
   public:
    static constexpr size_t kScratchKeep = BorrowedRoom::kKeep;
    static constexpr size_t kScratchRoom = BorrowedRoom::kMaxRoom;

    Scratch() { unit_.bytes.swap(room_.bytes()); }
    ~Scratch() { room_.bytes().swap(unit_.bytes); }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    Unit& unit() { return unit_; }
    // Spare buffers the calling thread keeps (tests).
    static size_t spares() { return BorrowedRoom::spares(); }

   private:
    BorrowedRoom room_;
    Unit unit_;
  };

  explicit PresentationCut(Write write) : write_(std::move(write)) {}

  // A video unit; `starts_segment`: a key unit the segmenter will start a segment at. Written at
  // once (the caller's bytes untouched), or kept: then its bytes are taken and the caller's
  // string is left empty, without room.
  void video(Unit& unit, bool starts_segment);
  // An audio unit: written at once (after the waiting video units once it is presented at or
  // after the waiting key picture). Its bytes are never taken.
  void audio(const Unit& unit);
  // Writes the waiting units.
  void release();
  // Forgets the waiting units unwritten (their segment is given up); their buffers go.
  void drop();
  bool holding() const { return count_ > 0; }

 private:
  void keep(Unit& unit);

  Write write_;
  std::vector<Unit> held_;  // the first count_ are waiting; the rest are empty slots
  size_t count_ = 0;
};
