/*
 * Keeps what all claims hold and what ended claims hold, the live total being their difference.
 * Claims link into the budget's list for their lifetime; hold() updates both totals and, when a
 * live claim grows past the limit, enforce() ends claims chosen by pick() until the rest fits.
 */
#include "pacing/hold_budget.h"

#include <utility>

#include "runtime/diag.h"

HoldBudget::HoldBudget(const char* what, const char* unit, Rule rule, Limit limit)
    : what_(what), unit_(unit), rule_(rule), limit_(limit) {
  list_init(&head_);
}

HoldBudget::Claim::Claim(HoldBudget& budget, std::function<void()> drop)
    : budget_(budget), drop_(std::move(drop)) {
  link_.owner = this;
  list_add_tail(&budget_.head_, &link_.node);
}

HoldBudget::Claim::~Claim() {
  budget_.total_ -= held_;
  // An ended claim's amount sits in both totals, so both must lose it.
  if (dropped_) budget_.dropped_total_ -= held_;
  list_unlink(&link_.node);
}

void HoldBudget::Claim::hold(size_t amount) {
  HoldBudget& b = budget_;
  if (held_ == 0 && amount > 0) since_ = now();
  // For example, a claim holding 3 that now holds 5, with a total of 10, leaves a total of 12.
  b.total_ = b.total_ - held_ + amount;
  if (dropped_) b.dropped_total_ = b.dropped_total_ - held_ + amount;
  const bool grew = amount > held_;
  held_ = amount;
  if (grew && !dropped_ && b.live_total() > b.limit()) b.enforce();
}

HoldBudget::Claim* HoldBudget::pick() const {
  Claim* best = nullptr;
  for (list_node* n = head_.next; n != &head_; n = n->next) {
    Claim* c = reinterpret_cast<Claim::Link*>(n)->owner;
    if (c->dropped_ || c->held_ == 0) continue;
    if (best == nullptr) {
      best = c;
    } else if (rule_ == Rule::Oldest ? c->since_ < best->since_ : c->held_ > best->held_) {
      best = c;
    }
  }
  return best;
}

void HoldBudget::enforce() {
  // A drop call may change other claims and come back here; the outer walk finishes the job.
  if (enforcing_) return;
  enforcing_ = true;
  const size_t cap = limit();
  uint64_t ended = 0;
  while (live_total() > cap) {
    Claim* c = pick();
    if (c == nullptr) break;
    // Marked before the drop call, so a hold() made from inside it neither counts as live nor
    // enforces again.
    c->dropped_ = true;
    dropped_total_ += c->held_;
    ++drops_;
    ++ended;
    if (c->drop_) c->drop_();
  }
  enforcing_ = false;
  if (ended == 0) return;
  unlogged_ += ended;
  const st_utime_t at = now();
  if (ever_logged_ && at - logged_at_ < kLogPeriodUs) return;
  diag("%s budget(%zu %s) passed: %llu closed, the %s first", what_, cap, unit_,
       static_cast<unsigned long long>(unlogged_), rule_ == Rule::Oldest ? "oldest" : "greediest");
  ever_logged_ = true;
  logged_at_ = at;
  unlogged_ = 0;
}

void HoldBudget::sweep() {
  if (live_total() > limit()) enforce();
}
