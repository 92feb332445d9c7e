#include "media/decode_times.h"

#include <algorithm>
#include <functional>

#include "media/codec_config.h"
#include "media/hevc_record.h"

void DecodeTimes::set_depth(int frames) {
  depth_ = frames < 0 ? 0 : frames > kMaxReorderFrames ? kMaxReorderFrames : frames;
}

void DecodeTimes::restart() {
  heap_.clear();
  since_restart_ = 0;
}

int64_t DecodeTimes::next(int64_t& pts, int64_t step, int64_t floor) {
  if (step <= 0) step = 1;
  if (since_restart_ == 0) first_pts_ = pts;
  heap_.push_back(pts);
  std::push_heap(heap_.begin(), heap_.end(), std::greater<int64_t>());
  const size_t depth = static_cast<size_t>(depth_);
  int64_t dts;
  if (heap_.size() > depth) {
    // A depth that shrank leaves more frames held than the buffer keeps: they all go, the last
    // one popped is this frame's.
    do {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<int64_t>());
      dts = heap_.back();
      heap_.pop_back();
    } while (heap_.size() > depth);
  } else {
    // Still filling the buffer: one interval apart, ending one interval before the first frame.
    dts = first_pts_ - static_cast<int64_t>(depth - since_restart_) * step;
  }
  ++since_restart_;
  if (dts > pts) dts = pts;
  if (started_ && dts <= last_) dts = last_ + 1;
  if (dts < floor) dts = floor;
  if (pts < dts) pts = dts;
  started_ = true;
  last_ = dts;
  return dts;
}

int sps_reorder_depth(codecId codec, const std::string& sps) {
  return codec == CODEC_H265 ? h265_sps_reorder_frames(sps) : h264_sps_reorder_frames(sps);
}
