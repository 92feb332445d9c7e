#include "hub/viewer_log.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "net/gather_write.h"
#include "hub_ports/shared_buffer.h"

namespace {
// Bodies up to this size are copied into the flush's own bytes with their neighbours' framing:
// once per batch for every viewer, and one gather entry less per message for each of them.
constexpr size_t kInlineBody = 512;
}  // namespace

ViewerLog::ViewerLog(const LogFraming& framing) : framing_(framing) {}

ViewerLog::~ViewerLog() {
  // Viewers still listed may be gone already: they are not touched.
  while (!entries_.empty()) drop_front();
}

bool ViewerLog::append(SharedBuffer* buf, bool key) {
  Entry e{};
  e.buf = buf;
  e.body = buf->data();
  e.body_len = static_cast<size_t>(buf->size());
  if (!push(e, buf->get_type_id(), buf->msg_timestamp, key)) return false;
  buf->add_ref();
  return true;
}

bool ViewerLog::append_copy(uint8_t type, const std::string& body, uint64_t timestamp, bool key) {
  std::string* own = new (std::nothrow) std::string(body);
  if (own == nullptr) return false;
  Entry e{};
  e.own = own;
  e.body = reinterpret_cast<const uint8_t*>(own->data());
  e.body_len = own->size();
  if (push(e, type, timestamp, key)) return true;
  delete own;
  return false;
}

bool ViewerLog::append_ref(uint8_t type, uint64_t timestamp, const uint8_t* body, size_t len,
                           bool key, const BodyOwner& owner) {
  Entry e{};
  e.owner = owner.owner;
  e.release = owner.release;
  e.body = body;
  e.body_len = len;
  if (!push(e, type, timestamp, key)) return false;
  owner.add_ref(owner.owner);
  return true;
}

bool ViewerLog::push(Entry e, uint8_t type, uint64_t ts, bool key) {
  e.pos = end_pos_;
  size_t head_len = 0;
  size_t tail_len = 0;
  if (!framing_.frame(type, ts, e.body_len, e.head, head_len, e.tail, tail_len)) return false;
  e.head_len = static_cast<uint8_t>(head_len);
  e.tail_len = static_cast<uint8_t>(tail_len);
  e.key = key;
  const uint64_t seq = end_seq();
  entries_.push_back(e);
  end_pos_ += e.size();
  if (key) last_key_seq_ = seq;
  offered_seq_ = UINT64_MAX;
  // Viewers that wait for a key frame skip everything else.
  for (size_t i = 0; i < waiting_.size();) {
    LogViewer::Place& p = waiting_[i]->log_place;
    if (key) {
      p.seq = seq;
      p.off = 0;
      p.wait_key = false;
      waiting_[i] = waiting_.back();
      waiting_.pop_back();
      continue;
    }
    p.seq = end_seq();
    p.off = 0;
    ++i;
  }
  return true;
}

void ViewerLog::add(LogViewer* v) {
  v->log_place = LogViewer::Place();
  v->log_place.index = viewers_.size();
  viewers_.push_back(v);
}

bool ViewerLog::start(LogViewer* v) {
  LogViewer::Place& p = v->log_place;
  if (p.on) return true;
  if (entries_.empty()) return false;
  p.on = true;
  p.seq = offered_seq();
  p.off = 0;
  p.fresh = p.busy;
  return true;
}

void ViewerLog::start_at_end(LogViewer* v) {
  LogViewer::Place& p = v->log_place;
  if (p.wait_key) {
    auto w = std::find(waiting_.begin(), waiting_.end(), v);
    if (w != waiting_.end()) {
      *w = waiting_.back();
      waiting_.pop_back();
    }
  }
  p.on = true;
  p.wait_key = false;
  p.seq = end_seq();
  p.off = 0;
  p.fresh = p.busy;
}

size_t ViewerLog::unflushed_from_key(std::vector<SharedBuffer*>& out) const {
  out.clear();
  if (last_key_seq_ == UINT64_MAX || last_key_seq_ < flushed_seq_ || last_key_seq_ < first_seq_)
    return 0;
  for (uint64_t seq = last_key_seq_; seq < end_seq(); ++seq)
    if (at(seq).buf != nullptr) out.push_back(at(seq).buf);
  return out.size();
}

void ViewerLog::offer_unflushed(const SharedBuffer* buf) {
  for (uint64_t seq = end_seq(); seq-- > flushed_seq_ && seq >= first_seq_;) {
    if (at(seq).buf == buf) {
      offered_seq_ = seq;
      return;
    }
  }
}

uint64_t ViewerLog::offered_seq() const {
  if (offered_seq_ >= first_seq_ && offered_seq_ < end_seq()) return offered_seq_;
  return end_seq() - 1;
}

uint64_t ViewerLog::offered_pos() const {
  return entries_.empty() ? end_pos_ : at(offered_seq()).pos;
}

void ViewerLog::stop(LogViewer* v) {
  LogViewer::Place& p = v->log_place;
  const size_t i = p.index;
  if (i >= viewers_.size() || viewers_[i] != v) return;
  auto w = std::find(waiting_.begin(), waiting_.end(), v);
  if (w != waiting_.end()) {
    *w = waiting_.back();
    waiting_.pop_back();
  }
  p.on = false;
  p.wait_key = false;
  p.off = 0;
}

void ViewerLog::remove(LogViewer* v) {
  const size_t i = v->log_place.index;
  if (i >= viewers_.size() || viewers_[i] != v) return;
  viewers_[i] = viewers_.back();
  viewers_[i]->log_place.index = i;
  viewers_.pop_back();
  auto w = std::find(waiting_.begin(), waiting_.end(), v);
  if (w != waiting_.end()) {
    *w = waiting_.back();
    waiting_.pop_back();
  }
  v->log_place = LogViewer::Place();
}

uint64_t ViewerLog::pos_of(const LogViewer::Place& p) const {
  if (p.seq >= end_seq()) return end_pos_;
  return at(p.seq).pos + p.off;
}

size_t ViewerLog::behind(const LogViewer* v) const {
  if (!v->log_place.on || v->log_place.wait_key) return 0;
  return static_cast<size_t>(end_pos_ - pos_of(v->log_place));
}

void ViewerLog::to_place(LogViewer::Place& p, uint64_t from_seq, size_t bytes) {
  uint64_t seq = from_seq;
  size_t off = p.seq == from_seq ? p.off : 0;
  size_t left = bytes;
  while (left > 0 && seq < end_seq()) {
    const size_t rest = at(seq).size() - off;
    if (left < rest) {
      off += left;
      left = 0;
      break;
    }
    left -= rest;
    ++seq;
    off = 0;
  }
  p.seq = seq;
  p.off = off;
}

void ViewerLog::build_batch() {
  glue_.clear();
  batch_.clear();
  // Pieces first as offsets into glue_ (which may move while it grows), then as addresses.
  struct Piece {
    const uint8_t* ptr;  // a body, or null for glue_ bytes from `off`
    size_t off;
    size_t len;
  };
  static thread_local std::vector<Piece> pieces;
  pieces.clear();
  size_t glue_from = 0;
  auto close_glue = [&]() {
    if (glue_.size() > glue_from)
      pieces.push_back(Piece{nullptr, glue_from, glue_.size() - glue_from});
    glue_from = glue_.size();
  };
  starts_.clear();
  size_t before = 0;
  for (uint64_t seq = flushed_seq_; seq < end_seq(); ++seq) {
    const Entry& e = at(seq);
    // Its head opens it, in the glue run that becomes the next piece.
    starts_.push_back(Start{pieces.size(), glue_.size() - glue_from, before});
    before += e.size();
    glue_.append(reinterpret_cast<const char*>(e.head), e.head_len);
    if (e.body_len <= kInlineBody) {
      glue_.append(reinterpret_cast<const char*>(e.body), e.body_len);
    } else {
      close_glue();
      pieces.push_back(Piece{e.body, 0, e.body_len});
    }
    glue_.append(reinterpret_cast<const char*>(e.tail), e.tail_len);
  }
  close_glue();
  batch_.reserve(pieces.size());
  for (const Piece& pc : pieces) {
    const void* base = pc.ptr != nullptr ? static_cast<const void*>(pc.ptr)
                                         : static_cast<const void*>(glue_.data() + pc.off);
    batch_.push_back(iovec{const_cast<void*>(base), pc.len});
  }
}

size_t ViewerLog::batch_from(uint64_t seq) {
  const Start& s = starts_[static_cast<size_t>(seq - flushed_seq_)];
  suffix_.assign(batch_.begin() + static_cast<std::ptrdiff_t>(s.piece), batch_.end());
  suffix_.front().iov_base = static_cast<uint8_t*>(suffix_.front().iov_base) + s.off;
  suffix_.front().iov_len -= s.off;
  return s.before;
}

bool ViewerLog::apply_cap(LogViewer* v, size_t cap_bytes) {
  LogViewer::Place& p = v->log_place;
  // A viewer inside a write, or with part of an entry on its socket, must first finish what it
  // began: a unit cut in half would garble the stream.
  if (p.busy || p.wait_key || p.off != 0) return false;
  // The cap counts what was offered to it and not taken: up to the last flush. What came in since
  // waits for every viewer alike, and under load a batch alone can come near the cap.
  const uint64_t at_pos = pos_of(p);
  if (at_pos >= flushed_pos_ || flushed_pos_ - at_pos <= cap_bytes) return false;
  v->dropped();
  if (last_key_seq_ != UINT64_MAX && last_key_seq_ >= first_seq_ && last_key_seq_ > p.seq &&
      (at(last_key_seq_).pos >= flushed_pos_ ||
       flushed_pos_ - at(last_key_seq_).pos <= cap_bytes)) {
    p.seq = last_key_seq_;
    p.off = 0;
    return true;
  }
  p.wait_key = true;
  p.seq = end_seq();
  p.off = 0;
  waiting_.push_back(v);
  return true;
}

void ViewerLog::flush(size_t cap_bytes) {
  cap_bytes_ = cap_bytes;
  const uint64_t from = flushed_seq_;
  const uint64_t upto = end_seq();
  const uint64_t upto_pos = end_pos_;
  if (upto > from) {
    build_batch();
    const size_t total = static_cast<size_t>(upto_pos - flushed_pos_);
    size_t since_yield = 0;
    // By index: a yield may change the list under us (a viewer that left is then not touched; one
    // moved into a slot already passed is woken below).
    for (size_t i = 0; i < viewers_.size(); ++i) {
      LogViewer* v = viewers_[i];
      LogViewer::Place& p = v->log_place;
      if (!p.on || p.busy || p.wait_key || p.seq < from || p.seq >= upto || p.off != 0) continue;
      const int fd = v->direct_fd();
      if (fd < 0) continue;  // woken below
      // A viewer that joined since the last flush starts inside the batch (at the key frame it
      // waited for): it is written here with the others, not by its own coroutine after the
      // whole flush, which under a full load would add the flush's length to its first picture.
      const uint64_t at = p.seq;
      const size_t want = at == from ? total : total - batch_from(at);
      size_t sent = 0;
      const int err = write_gathered_now(fd, at == from ? batch_ : suffix_, sent);
      if (err != 0) {
        v->failed(err);
      } else {
        if (sent > 0) v->wrote(sent);
        if (sent == want) {
          p.seq = upto;
          p.off = 0;
        } else {
          to_place(p, at, sent);
        }
      }
      if (yield_ && ++since_yield >= kYieldEvery) {
        since_yield = 0;
        yield_();
      }
    }
  }
  flushed_seq_ = upto;
  flushed_pos_ = upto_pos;
  // Whoever is behind now writes on its own; whoever is too far behind first moves forward.
  for (LogViewer* v : viewers_) {
    LogViewer::Place& p = v->log_place;
    if (!p.on || p.busy) continue;
    apply_cap(v, cap_bytes);
    if (!p.wait_key && p.seq < flushed_seq_) v->wake();
  }
  trim();
}

size_t ViewerLog::gather(LogViewer* v, std::vector<iovec>& out, size_t max_bytes) {
  LogViewer::Place& p = v->log_place;
  if (!p.on || p.busy || p.wait_key || p.seq >= flushed_seq_ || p.seq < first_seq_) return 0;
  size_t listed = 0;
  size_t off = p.off;
  for (uint64_t seq = p.seq; seq < flushed_seq_; ++seq) {
    if (listed > 0 && (listed >= max_bytes || out.size() + 3 > kMaxGatherEntries)) break;
    const Entry& e = at(seq);
    const uint8_t* parts[3] = {e.head, e.body, e.tail};
    const size_t lens[3] = {e.head_len, e.body_len, e.tail_len};
    for (int k = 0; k < 3; ++k) {
      if (off >= lens[k]) {
        off -= lens[k];
        continue;
      }
      out.push_back(iovec{const_cast<uint8_t*>(parts[k] + off), lens[k] - off});
      listed += lens[k] - off;
      off = 0;
    }
  }
  if (listed > 0) {
    p.busy = true;
    p.pin = p.seq;
  }
  return listed;
}

void ViewerLog::advance(LogViewer* v, size_t bytes) {
  LogViewer::Place& p = v->log_place;
  p.busy = false;
  if (p.fresh) {
    p.fresh = false;
    return;
  }
  if (!p.on || bytes == 0) return;
  to_place(p, p.seq, bytes);
  // It may have fallen behind while it wrote, where no flush could move it.
  apply_cap(v, cap_bytes_);
}

size_t ViewerLog::to_entry_end(const LogViewer* v, size_t bytes) const {
  const LogViewer::Place& p = v->log_place;
  uint64_t seq = p.seq;
  size_t point = p.off + bytes;
  for (; seq >= first_seq_ && seq < end_seq(); ++seq) {
    if (point == 0) return 0;
    const size_t size = at(seq).size();
    if (point < size) return size - point;
    point -= size;
  }
  return 0;
}

void ViewerLog::trim() {
  // Everything up to the last flush that no viewer still needs; nothing at all when no viewer is
  // started.
  uint64_t keep = flushed_seq_;
  for (const LogViewer* v : viewers_) {
    const LogViewer::Place& p = v->log_place;
    // A write in flight pins what it lists, even of a viewer stopped meanwhile.
    if (p.on && !p.wait_key) keep = std::min(keep, p.seq);
    if (p.busy) keep = std::min(keep, p.pin);
  }
  while (!entries_.empty() && first_seq_ < keep) drop_front();
}

void ViewerLog::drop_front() {
  Entry& e = entries_.front();
  if (e.buf != nullptr) e.buf->release();
  if (e.owner != nullptr) e.release(e.owner);
  delete e.own;
  entries_.pop_front();
  ++first_seq_;
}
