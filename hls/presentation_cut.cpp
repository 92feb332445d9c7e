#include "hls/presentation_cut.h"

namespace {

// A written unit's bytes and their room go.
void let_go(std::string& bytes) { std::string().swap(bytes); }

}  // namespace

void PresentationCut::keep(Unit& unit) {
  if (count_ == held_.size()) held_.emplace_back();
  Unit& slot = held_[count_++];
  slot.pid = unit.pid;
  slot.ms = unit.ms;
  slot.key = unit.key;
  slot.pts = unit.pts;
  slot.dts = unit.dts;
  slot.bytes.swap(unit.bytes);
  let_go(unit.bytes);
}

void PresentationCut::video(Unit& unit, bool starts_segment) {
  if (count_ > 0) {
    // Audio that does not come within the bound is not waited for any longer.
    if (unit.dts - held_[0].dts <= kMaxHoldTicks) {
      keep(unit);
      return;
    }
    release();
  }
  if (starts_segment) {
    keep(unit);
    return;
  }
  write_(unit);
}

void PresentationCut::audio(const Unit& unit) {
  if (count_ > 0 && unit.pts >= held_[0].pts) release();
  write_(unit);
}

void PresentationCut::release() {
  for (size_t i = 0; i < count_; ++i) {
    write_(held_[i]);
    let_go(held_[i].bytes);
  }
  count_ = 0;
}

void PresentationCut::drop() {
  for (size_t i = 0; i < count_; ++i) let_go(held_[i].bytes);
  count_ = 0;
}
