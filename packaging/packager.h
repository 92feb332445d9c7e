#pragma once
// What every packager of a published stream (HLS in either form, DASH) does the same way between
// the stream hub and the packaging worker, written once:
// - the queue: the hub's coroutine only appends a frame (one pointer under the queue's lock, the
//   hub's reference kept) within the bound of packager_queue.h, or the end of a publisher's media;
// - the pass: the worker takes the whole queue and hands each entry to the packager in order: a
//   frame to mux, the first frame of another timeline run after a break, the end of a publisher's
//   media where it comes in the queue; every frame is released;
// - the gaps: a frame the queue must refuse (the worker fell behind, memory is short) would leave
//   a hole inside the segment being built, and a player of that segment would stumble over it. So
//   from the first refused frame up to the next frame a segment may start at (a video key frame;
//   any frame of a stream without video) every frame is refused, and where the queue goes on the
//   packager gives up the segment it was building (it is never listed) and marks the next one as
//   a break: whole segments are lost, never frames inside a listed one;
// - the worker's registry: a packager joins once it can take a pass and leaves before any of it
//   goes;
// - the end: what is still queued is muxed as a pass would, so the stream's last frames reach its
//   last segment (a server that stops leaves no worker pass to do it), then its media end;
// - the stream directory: held from the packager's start to its end, so its live files are
//   removed only a while after the last packager writing there has ended (live_cleanup.h).
// A packager derives from it and says how it muxes a frame and ends its media; the worker runs it
// through PackagerPass alone.
#include <st.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "packaging/packager_pass.h"
#include "packaging/packager_queue.h"
#include "hub/hub_outputs.h"
#include "runtime/stopwatch.h"

class SharedBuffer;

class Packager : public HubOutput, public PackagerPass {
 public:
  Packager(const Packager&) = delete;
  Packager& operator=(const Packager&) = delete;

  // The publisher left: behind its last queued frame comes the end of its media, where the
  // worker ends the open segments and lists them (a returning publisher's media start new ones).
  void end_of_stream() override;
  // The worker's pass: takes the whole queue and muxes it; every frame is released. The number of
  // entries taken; 0 while pass_begins() holds the frames back.
  int package_pass() final;

 protected:
  // One queued frame, or (frame null) the end of a publisher's media. `params`: what the packager
  // queued with it (the codec parameters current then), shared read-only between entries.
  struct Queued {
    SharedBuffer* frame;
    std::shared_ptr<const void> params;
    // Frames were refused right before this entry: the segment being built has a hole.
    bool after_gap = false;
    int64_t queued_ms = 0;  // when it was queued, on PackagerQueueBound's clock
  };

  // tag: the packager's name in its diagnostic lines ("http-hls"); phase: the worker's phase
  // its kind runs in ("hls"), whose slow passes the worker reports by that name.
  Packager(const char* tag, const char* phase);
  // Lets go of what is still queued; the derived packager has left the worker by then.
  ~Packager() override;

  // Registers with the worker: the last step of the derived constructor, once a pass may come.
  void join_worker();
  // The stream directory the packager writes into: its live files stay while the packager lives
  // and go a while after it has ended (storage/live_cleanup.h). Called before the packager
  // hands the file writer any job for the directory; an empty one is ignored.
  void claim_dir(const std::string& dir);
  // The first step of the derived destructor: leaves the worker (waiting while a pass runs on
  // this packager), reports the frames it refused in all, muxes what is still queued as a pass
  // would, lets go of what a pass would not take, and ends the media (end_media).
  void leave_worker();

  // Queues a frame with the parameters its muxing needs: 0 (the hub then adds its reference), or
  // -3 when the queue is full or memory short (the first refusal of the stream is reported), and
  // for every frame after a refusal up to the next one a segment may start at.
  int queue_frame(SharedBuffer* frame, std::shared_ptr<const void> params = nullptr);

  // ---- the pass, as each packager does it
  // Before the queue is taken: false leaves every frame queued for a later pass.
  virtual bool pass_begins();
  // The first frame of another timeline run than the frames muxed before it (a new publisher, a
  // leap of its clock): what was muxed before the break ends there. Asked of the frames
  // themselves, so a refused frame does not hide a break.
  virtual void timeline_break();
  // One frame, in queue order (not while memory is short).
  virtual void mux_frame(const Queued& q) = 0;
  // Frames are missing from here up to the next frame muxed: the open segment is dropped unlisted
  // and its file removed, and the segment the next frame opens is marked as a break.
  virtual void give_up_segment() = 0;
  // The end of a publisher's media, at its place in the queue: the open segments close and are
  // listed.
  virtual void end_media() = 0;
  // After the last entry of a pass.
  virtual void pass_ends();

  // A frame the packager cannot mux or take, for its fault number `fault` (below
  // kFrameFaultKinds; each packager numbers its own lines): true the first time the publisher's
  // media shows that fault, when the packager says it in its line; every such frame is counted,
  // and the count said once, naming the stream, when that media ends (frame_faults_end), also in
  // the loss ledger. A fault never floods the log, however the faulty frames mix with sound ones.
  static constexpr unsigned kFrameFaultKinds = 32;
  bool frame_fault(unsigned fault);

  const char* tag() const { return tag_; }
  // How long ago `q` was queued, milliseconds: how far the worker is behind the publisher.
  static int64_t waited_ms(const Queued& q) { return PackagerQueueBound::now() - q.queued_ms; }

 private:
  // Whether a segment may start at `frame`: a video key picture, or any frame of a stream that
  // has sent no video.
  bool starts_segment(const SharedBuffer* frame) const;
  // The stream as its lines name it: its directory below the media root, never a key.
  std::string stream_label() const;
  // The end of a publisher's media: the count of frame_fault, when there were any; then the
  // next publisher's faults are said anew.
  void frame_faults_end();

  const char* tag_;
  const char* phase_;
  // Let go of last, behind every file job of the derived packager.
  std::string claimed_dir_;
  // The publisher's coroutine fills the queue, the worker's takes it whole; both run on the one
  // thread and neither gives it up while it touches the queue, so no lock is between them.
  std::vector<Queued> queue_;
  size_t queue_bytes_ = 0;  // of the frames in queue_
  int64_t oldest_ms_ = 0;   // when the oldest entry in queue_ was queued (PackagerQueueBound)
  std::vector<Queued> work_;  // the queue taken by the running pass (capacity kept)
  PackagerDrops drops_;       // frames refused (queue full, memory short)
  bool refusing_ = false;     // frames are refused up to the next one a segment may start at
  bool skipping_ = false;     // the pass: memory was short; muxing waits for such a frame
  bool video_seen_ = false;   // the stream has sent video
  uint64_t given_up_ = 0;     // segments given up for frames that were missing
  Brennavoltique::TimeDuration idle_;  // since the worker last took the queue
  uint32_t muxed_run_ = 0;  // the hub's timeline run of the frames muxed last
  bool muxed_any_ = false;
  uint32_t faults_said_ = 0;    // frame_fault numbers said for the present media, one bit each
  uint64_t frame_faults_ = 0;   // frames of the present media refused by frame_fault
};
