#pragma once
// One stream's messages as one kind of connection carries them, shared by every viewer of that
// kind: the log. Each message is an entry that holds one reference on the publisher's buffer (or
// on whatever else holds its body: an RTP run of the RTSP side) and the bytes that frame it on the
// wire (built once for the log, not per viewer); each viewer is a cursor into the log.
//
// Flushing. Entries are appended as the publisher sends them and written in batches: a flush
// builds one gather list of every entry since the last flush and writes it, non-blocking, to every
// viewer that stands at the batch's start and can be written directly. A viewer the socket did
// not take whole (a partial write, a full socket buffer) keeps its place and its own coroutine is
// woken to go on from there with blocking writes, up to the last flushed entry; once there it is
// written by the next flush again. A viewer whose bytes must pass its own coroutine (TLS, bytes
// of its own waiting) is woken the same way.
//
// Slow viewers. A viewer more than the cap behind the log's end is moved forward: to the newest
// key frame the log holds, or, when none is within the cap, to the next key frame that comes (an
// audio-only stream resumes at any frame). Its picture is never built on a missing reference.
//
// Entries go when no viewer needs them any more; a viewer inside a write of its own pins what it
// writes, even when it is stopped meanwhile (its coroutine lets go before it waits on its socket:
// hub_ports/log_viewer.h). An entry that goes releases its reference (SharedBuffer::release), and the
// buffer goes home by itself once its last holder has let go.
//
// The viewer's side (its place, and the one way its coroutine writes from the log) is in
// hub_ports/log_viewer.h, below the hub, so protocol sessions can be viewers: RTMP players, HTTP-FLV
// and WebSocket-FLV sessions each read the log of their framing, RTSP players over TCP the log of
// their interleaved channels (rtsp/rtsp_application.h).
//
// All on the server's one thread: no lock inside.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "hub_ports/log_viewer.h"

class SharedBuffer;

class ViewerLog : public LogReader {
 public:
  explicit ViewerLog(const LogFraming& framing);
  ~ViewerLog();
  ViewerLog(const ViewerLog&) = delete;
  ViewerLog& operator=(const ViewerLog&) = delete;

  const LogFraming& framing() const { return framing_; }

  // ---- the stream's side
  // A message of the publisher; the log takes one reference. `key`: a viewer may start or resume
  // here. False when the framing cannot carry it.
  bool append(SharedBuffer* buf, bool key);
  // A message whose body the log copies (script data made by the hub).
  bool append_copy(uint8_t type, const std::string& body, uint64_t timestamp, bool key);
  // A body that belongs to some other shared object (an RTP run of the RTSP side): the log takes
  // one reference on `owner` for the entry and gives it back when the entry goes.
  struct BodyOwner {
    void* owner;
    void (*add_ref)(void*);
    void (*release)(void*);
  };
  bool append_ref(uint8_t type, uint64_t timestamp, const uint8_t* body, size_t len, bool key,
                  const BodyOwner& owner);
  // Writes every entry since the last flush to each caught-up viewer, wakes the others that are
  // behind, applies the cap and lets go of entries no viewer needs.
  void flush(size_t cap_bytes);
  // A batch written to thousands of viewers takes a good part of a second of system calls, and
  // every other connection of the process (a viewer's handshake, a playlist request, another
  // stream's publisher) would wait that long. So a flush runs `yield` after every kYieldEvery
  // direct writes, which lets the others have the thread. Whatever runs meanwhile may add, stop
  // or remove viewers of this log: the flush reads its list afresh after each yield.
  static constexpr size_t kYieldEvery = 128;
  void set_yield(std::function<void()> yield) { yield_ = std::move(yield); }
  // Bytes appended since the last flush.
  size_t unflushed_bytes() const { return static_cast<size_t>(end_pos_ - flushed_pos_); }
  // Seconds of the clock the owner reads; the batch rule lives with the owner.
  bool empty() const { return entries_.empty(); }

  // ---- viewers
  void add(LogViewer* v);  // known, not started
  // Starts a known viewer at the entry being offered. False: no entry.
  bool start(LogViewer* v) override;
  // Starts a known viewer at the next entry to be appended (a player whose first bytes must be
  // exactly what the stream sends from now on).
  void start_at_end(LogViewer* v);
  // What a viewer joining now can still start at: the messages appended since the last flush,
  // from the newest key frame among them on (none when no key frame came since). The floor of
  // its wait is then the batch, not the key frame interval. The hub offers them to the joiner in
  // turn, each made the entry being offered (offer_unflushed), then the newest again
  // (offer_newest).
  size_t unflushed_from_key(std::vector<SharedBuffer*>& out) const;
  void offer_unflushed(const SharedBuffer* buf);
  void offer_newest() { offered_seq_ = UINT64_MAX; }
  void remove(LogViewer* v);
  // Takes a started viewer out of the log's order and keeps it known: it is started again like a
  // new one. A write of its own still going on keeps what it writes.
  void stop(LogViewer* v);
  size_t viewers() const { return viewers_.size(); }

  // ---- a viewer's own coroutine
  // The gather list from its place up to the last flush, at most about max_bytes (whole entries,
  // at least one); marks it busy. Returns the bytes listed; 0 when it is not behind.
  size_t gather(LogViewer* v, std::vector<iovec>& out, size_t max_bytes) override;
  // After its write: `bytes` of what gather listed were written (all, or 0 on failure). A viewer
  // that fell more than the cap behind meanwhile moves forward here.
  void advance(LogViewer* v, size_t bytes) override;
  size_t to_entry_end(const LogViewer* v, size_t bytes) const override;
  // Bytes between its place and the log's end.
  size_t behind(const LogViewer* v) const;
  uint64_t end_pos() const override { return end_pos_; }
  uint64_t flushed_pos() const override { return flushed_pos_; }
  uint64_t offered_pos() const override;
  uint64_t place_pos(const LogViewer* v) const override { return end_pos_ - behind(v); }

  // Entries held, and the bytes they frame (tests, statistics).
  size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    uint64_t pos;  // bytes of the log before this entry
    SharedBuffer* buf;
    std::string* own;  // a copied body, or null
    void* owner;       // another holder of the body (append_ref), or null
    void (*release)(void*);
    const uint8_t* body;
    size_t body_len;
    uint8_t head[LogFraming::kMaxHead];
    uint8_t tail[LogFraming::kMaxTail];
    uint8_t head_len;
    uint8_t tail_len;
    bool key;
    size_t size() const { return head_len + body_len + tail_len; }
  };

  // Appends an entry for `body`; `e` brings whatever holds it (buf, own or owner).
  bool push(Entry e, uint8_t type, uint64_t ts, bool key);
  Entry& at(uint64_t seq) { return entries_[static_cast<size_t>(seq - first_seq_)]; }
  const Entry& at(uint64_t seq) const { return entries_[static_cast<size_t>(seq - first_seq_)]; }
  uint64_t end_seq() const { return first_seq_ + entries_.size(); }
  uint64_t pos_of(const LogViewer::Place& p) const;
  uint64_t offered_seq() const;  // of a log that holds entries
  // The flush's one gather list of [flushed_seq_, end), and where each entry starts in it.
  void build_batch();
  // The gather list of the batch from entry `seq` on (in suffix_); returns the bytes before it.
  size_t batch_from(uint64_t seq);
  // Moves a viewer that is over the cap; true when it moved.
  bool apply_cap(LogViewer* v, size_t cap_bytes);
  void to_place(LogViewer::Place& p, uint64_t from_seq, size_t bytes);
  void trim();
  void drop_front();

  const LogFraming& framing_;
  std::function<void()> yield_;
  std::deque<Entry> entries_;
  uint64_t first_seq_ = 0;
  uint64_t flushed_seq_ = 0;
  uint64_t flushed_pos_ = 0;
  uint64_t end_pos_ = 0;
  uint64_t last_key_seq_ = UINT64_MAX;
  uint64_t offered_seq_ = UINT64_MAX;  // the entry being offered; UINT64_MAX: the newest
  size_t cap_bytes_ = SIZE_MAX;        // the cap of the last flush
  std::vector<LogViewer*> viewers_;
  std::vector<LogViewer*> waiting_;  // started, dropped, waiting for a key frame
  // The flush's scratch: the small bytes between bodies, and the gather list over them; where
  // each entry of the batch begins in that list (the piece, the offset into it, the batch's bytes
  // before it), and the gather list of a viewer that starts inside the batch.
  std::string glue_;
  std::vector<iovec> batch_;
  struct Start {
    size_t piece;
    size_t off;
    size_t before;
  };
  std::vector<Start> starts_;
  std::vector<iovec> suffix_;
};
