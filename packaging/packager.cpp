#include "packaging/packager.h"

#include "packaging/packaging_worker.h"
#include "storage/live_cleanup.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/diag.h"
#include "stream_model/loss_ledger.h"
#include "config/rtmp_config.h"

Packager::Packager(const char* tag, const char* phase)
    : tag_(tag), phase_(phase) {}

Packager::~Packager() {
  for (const Queued& q : queue_)
    if (q.frame) q.frame->release();
  // The derived destructor has handed over the last lists and the final backup by now.
  LiveCleanup::shared().release(claimed_dir_);
}

void Packager::join_worker() { PackagingWorker::shared().add_packager(this, phase_); }

void Packager::claim_dir(const std::string& dir) {
  if (dir.empty() || !claimed_dir_.empty()) return;
  claimed_dir_ = dir;
  LiveCleanup::shared().hold(dir);
}

void Packager::leave_worker() {
  // Waits until the worker has finished a pass that may be running on us.
  PackagingWorker::shared().del_packager(this);
  if (drops_.count_so_far() > 0)
    diag(
        "%s(%p) %llu frames were dropped in all: the packaging worker fell behind; %llu segments "
        "given up",
        tag_, (void*)this, (unsigned long long)drops_.count_so_far(),
        (unsigned long long)given_up_);
  if (drops_.count_so_far() > 0) {
    // Frames the worker never muxed are media lost as much as a segment the disk refused.
    loss_ledger::note(stream_label() + " " + phase_ + ": " +
                      std::to_string(drops_.count_so_far()) + " frames dropped, " +
                      std::to_string(given_up_) + " segments given up");
  }
  package_pass();
  // What a pass would not take yet (pass_begins held it back) goes unmuxed.
  for (const Queued& q : queue_)
    if (q.frame) q.frame->release();
  queue_.clear();
  end_media();
  frame_faults_end();
}

std::string Packager::stream_label() const {
  const std::string& root = RTMPConfig::mHlsRootPath;
  std::string stream = claimed_dir_;
  if (!root.empty() && stream.compare(0, root.size(), root) == 0) stream.erase(0, root.size());
  return stream;
}

bool Packager::frame_fault(unsigned fault) {
  ++frame_faults_;
  const uint32_t bit = 1u << (fault % kFrameFaultKinds);
  if (faults_said_ & bit) return false;
  faults_said_ |= bit;
  return true;
}

void Packager::frame_faults_end() {
  if (frame_faults_ > 0) {
    const std::string stream = stream_label();
    diag("%s(%p) %s: %llu frames not muxed", tag_, (void*)this, stream.c_str(),
         (unsigned long long)frame_faults_);
    loss_ledger::note(stream + " " + phase_ + ": " + std::to_string(frame_faults_) +
                      " frames not muxed");
  }
  frame_faults_ = 0;
  faults_said_ = 0;
}

bool Packager::starts_segment(const SharedBuffer* frame) const {
  const FlvFrame f = frame->frame();
  return f.video ? f.key && f.nal_picture() : !video_seen_;
}

int Packager::queue_frame(SharedBuffer* frame, std::shared_ptr<const void> params) {
  if (frame->frame().video) video_seen_ = true;
  const int64_t now = PackagerQueueBound::now();
  // Behind a refused frame the rest of its segment is of no use: refused too, which also gives
  // the worker the time to catch up.
  if ((!refusing_ || starts_segment(frame)) && !RTMPConfig::mMaxMemory &&
      packager_queue_has_room(queue_.size(), queue_bytes_, oldest_ms_, frame->size(), now)) {
    if (queue_.empty()) oldest_ms_ = now;
    queue_bytes_ += frame->size();
    queue_.push_back(Queued{frame, std::move(params), refusing_, now});
    refusing_ = false;
    return 0;
  }
  refusing_ = true;
  if (drops_.count())
    diag("%s(%p) queue drop frame(no active time: %d ms).", tag_, (void*)this, idle_.duration());
  return -3;
}

void Packager::end_of_stream() {
  // Taken whatever the queue holds: it is one entry per publisher that left, and without it the
  // stream's last seconds would wait for the next publisher.
  const int64_t now = PackagerQueueBound::now();
  if (queue_.empty()) oldest_ms_ = now;
  // A segment with a hole is given up before the end lists what is open.
  queue_.push_back(Queued{nullptr, nullptr, refusing_, now});
  refusing_ = false;
}

bool Packager::pass_begins() { return true; }

void Packager::timeline_break() {}

void Packager::pass_ends() {}

int Packager::package_pass() {
  if (!pass_begins()) return 0;
  idle_.reset_coarse();
  work_.swap(queue_);
  queue_bytes_ = 0;
  const int count = static_cast<int>(work_.size());
  for (Queued& q : work_) {
    if (q.after_gap && !skipping_) {
      give_up_segment();
      ++given_up_;
    }
    if (q.frame == nullptr) {
      skipping_ = false;
      end_media();
      frame_faults_end();
      continue;
    }
    if (q.frame->timeline_run != muxed_run_) {
      muxed_run_ = q.frame->timeline_run;
      if (muxed_any_) timeline_break();
    }
    muxed_any_ = true;
    if (RTMPConfig::mMaxMemory) {
      // Not muxed: as for a refused frame, the segment is given up, not listed with a hole.
      if (!skipping_) {
        give_up_segment();
        ++given_up_;
      }
      skipping_ = true;
    } else if (!skipping_ || starts_segment(q.frame)) {
      skipping_ = false;
      mux_frame(q);
    }
    q.params.reset();
    q.frame->release();
  }
  work_.clear();
  pass_ends();
  return count;
}
