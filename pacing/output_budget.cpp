#include "pacing/output_budget.h"

#include <utility>

#include "runtime/diag.h"
#include "config/rtmp_config.h"

OutputAccount::OutputAccount(std::function<void()> drop) : drop_(std::move(drop)), took_at_(now()) {
  link_.owner = this;
  list_add_tail(&books().head, &link_.node);
}

OutputAccount::~OutputAccount() {
  Books& b = books();
  b.total -= held_;
  if (dropped_) b.dropped_total -= held_;
  list_unlink(&link_.node);
}

void OutputAccount::hold(size_t bytes) {
  Books& b = books();
  // A peer that held nothing had nothing to take: its clock starts when bytes begin to wait.
  if (held_ == 0 && bytes > 0) took_at_ = now();
  b.total = b.total - held_ + bytes;
  if (dropped_) b.dropped_total = b.dropped_total - held_ + bytes;
  held_ = bytes;
  if (bytes > 0 && b.total - b.dropped_total > budget()) enforce();
}

void OutputAccount::enforce() {
  Books& b = books();
  // A drop call may queue bytes elsewhere and come back here; the outer walk finishes the job.
  if (b.enforcing) return;
  b.enforcing = true;
  const st_utime_t at = now();
  const size_t limit = budget();
  while (b.total - b.dropped_total > limit) {
    OutputAccount* greediest = nullptr;
    for (list_node* n = b.head.next; n != &b.head; n = n->next) {
      OutputAccount* a = reinterpret_cast<Link*>(n)->owner;
      if (a->dropped_ || a->held_ == 0 || at - a->took_at_ < kReadGraceUs) continue;
      if (greediest == nullptr || a->held_ > greediest->held_) greediest = a;
    }
    if (greediest == nullptr) break;  // only readers are left: they are never starved
    greediest->dropped_ = true;
    b.dropped_total += greediest->held_;
    diag(
        "output budget(%zu bytes) passed: a connection holding %zu bytes it does not read is "
        "closed",
        limit, greediest->held_);
    if (greediest->drop_) greediest->drop_();
  }
  b.enforcing = false;
}

void OutputAccount::sweep() {
  Books& b = books();
  if (b.total - b.dropped_total > budget()) enforce();
}

size_t OutputAccount::budget() { return static_cast<size_t>(RTMPConfig::mMaxOutputBytes); }
