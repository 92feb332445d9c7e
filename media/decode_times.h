#pragma once
// Decode times for video whose carrier gives presentation times only (RTP): frames arrive in
// decode order, each with its presentation time, and FLV, MPEG-TS and MP4 all need a decode time
// that strictly rises with presentation times never below it.
//
// The rule is the decoder's own reorder buffer. A stream whose frames are reordered by at most D
// frames (the SPS says D: num_reorder_frames for H.264, sps_max_num_reorder_pics for H.265) is
// output by a decoder that holds D frames and, at each new frame, outputs the earliest one it
// holds. So with the presentation times of the frames so far in a min-heap, the frame in decode
// position n (n >= D) is decoded at the n-D-th smallest presentation time, which is the heap's
// minimum once it holds D + 1 frames: popping it gives times that rise with the presentation
// order and are never above the frame's own presentation time (it is in the heap). The first D
// frames of a stream have nothing to pop yet and are given times one frame interval apart that
// end one interval before the first frame's presentation time. Without reordering (D = 0) the
// decode time is the presentation time.
//
// A stream that reorders by more than its SPS says, or a jump in its times, cannot break the
// promise: a decode time is raised to 1 ms past the one before, and a presentation time below
// its decode time is raised to it. Times in milliseconds. Plain arithmetic, no clock.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "media/nal_units.h"

class DecodeTimes {
 public:
  // The deepest reorder taken from an SPS: the size of the largest decoded picture buffer.
  static constexpr int kMaxReorderFrames = 16;

  // The reorder depth of the frames from now on (clamped to 0..kMaxReorderFrames).
  void set_depth(int frames);
  int depth() const { return depth_; }
  // A new timeline (a new source, or times that jumped): the frames held so far are forgotten;
  // decode times still rise past the last one given.
  void restart();
  // The decode time for the next frame in decode order, given its presentation time `pts` and
  // the frame interval `step` (for the first frames). Never below `floor` (FLV times are
  // unsigned). May raise `pts` for a stream that breaks its own reorder depth.
  int64_t next(int64_t& pts, int64_t step, int64_t floor = 0);

 private:
  std::vector<int64_t> heap_;  // presentation times not yet popped, as a min-heap
  int depth_ = 0;
  size_t since_restart_ = 0;
  int64_t first_pts_ = 0;
  int64_t last_ = 0;
  bool started_ = false;
};

// The reorder depth an SPS declares (a raw SPS, emulation prevention included): H.264's
// max_num_reorder_frames from the VUI, or when the VUI does not say: 0 for pic_order_cnt_type 2
// (output order is decode order) and for the Baseline profile (no B slices), else the level's
// largest buffer for the picture size, as a decoder infers it. H.265's sps_max_num_reorder_pics
// of the highest sub-layer. -1 for an SPS that cannot be read.
int sps_reorder_depth(codecId codec, const std::string& sps);
