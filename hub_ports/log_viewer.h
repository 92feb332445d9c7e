#pragma once
// A viewer of a stream's shared message log (hub/viewer_log.h), as the connection that plays sees
// it: its place in the log, the calls the log makes on it, and the one way its own coroutine
// writes the part of the log it is behind on. Here, below the hub, so the protocol sessions can be
// viewers without knowing the hub.
#include <st.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// How a message is put on one kind of connection: the bytes before and after its body.
class LogFraming {
 public:
  static constexpr size_t kMaxHead = 32;
  static constexpr size_t kMaxTail = 8;
  virtual ~LogFraming() = default;
  // Fills head and tail for a message of `type` (8 audio, 9 video, 18 script data); false when
  // this framing cannot carry it (the message is then left out of the log).
  virtual bool frame(uint8_t type, uint64_t timestamp, size_t body_len, uint8_t* head,
                     size_t& head_len, uint8_t* tail, size_t& tail_len) const = 0;
};

// A viewer as the log sees it. The log keeps its place in `log_place`, which nobody else touches.
class LogViewer {
 public:
  struct Place {
    uint64_t seq = 0;       // the entry it writes next
    size_t off = 0;         // bytes of that entry already written
    size_t index = 0;       // its slot in the log's viewer list
    bool on = false;        // in the log (started)
    bool wait_key = false;  // dropped: waits for the next key frame
    bool busy = false;      // inside a write of its own coroutine
    bool fresh = false;     // placed anew while busy: that write's bytes do not move it
    uint64_t pin = 0;       // the first entry of its write in flight
  };

  virtual ~LogViewer() = default;
  // The socket a caught-up viewer is written to directly (non-blocking), or -1 when its bytes
  // must pass its own coroutine: TLS, bytes of its own waiting, a write of its own going on.
  virtual int direct_fd() = 0;
  // Its coroutine has log bytes to write.
  virtual void wake() = 0;
  // A direct write took `bytes`.
  virtual void wrote(size_t bytes) = 0;
  // A direct write failed with errno `err`: the connection is done.
  virtual void failed(int err) = 0;
  // It fell more than the cap behind and lost media.
  virtual void dropped() = 0;

  // A direct write of the flush stopped inside an entry: the rest of that entry goes out before
  // any byte of the viewer's own (a reply, a ping, a header, a control frame), or that byte lands
  // inside the message and the peer loses its framing. The log lists at least that rest.
  bool inside_entry() const { return log_place.on && log_place.off != 0; }

  Place log_place;
};

// The log as a viewer's own coroutine reads it.
class LogReader {
 public:
  // Starts a known viewer at the entry being offered (the newest, unless the hub is offering a
  // joiner what the log holds unwritten). False: no entry.
  virtual bool start(LogViewer* v) = 0;
  // The gather list from the viewer's place up to the last flush, at most about max_bytes (whole
  // entries, at least one); marks it busy. Returns the bytes listed; 0 when it is not behind.
  virtual size_t gather(LogViewer* v, std::vector<iovec>& out, size_t max_bytes) = 0;
  // After its write: `bytes` of what gather listed were written or taken over by the viewer, from
  // the start (0 on failure). Its place moves on by that much.
  virtual void advance(LogViewer* v, size_t bytes) = 0;
  // Of what gather listed: the bytes from `bytes` past the viewer's place to the end of the entry
  // that point lies inside (0 at a boundary between entries).
  virtual size_t to_entry_end(const LogViewer* v, size_t bytes) const = 0;
  // Byte positions counted from the log's first entry ever: the log's end, and where the viewer
  // stands (the log's end while it waits for a key frame or is not started).
  virtual uint64_t end_pos() const = 0;
  // Where the last flush ended: a viewer cannot be written further than this.
  virtual uint64_t flushed_pos() const = 0;
  // Where the entry being offered begins (the log's end when it holds none).
  virtual uint64_t offered_pos() const = 0;
  virtual uint64_t place_pos(const LogViewer* v) const = 0;
  // The viewer has been sent flushed bytes that are not written yet (a stop waits for them).
  bool unwritten(const LogViewer* v) const { return place_pos(v) < flushed_pos(); }

 protected:
  ~LogReader() = default;
};

// Encrypts and writes one string (a TLS connection's send function): 0 or its failure code.
using LogTlsSend = std::function<int(st_netfd_t, std::string&)>;

// A viewer's write of log bytes that makes no progress for this long fails with ETIME and ends its
// connection: the same rule for every kind of viewer.
constexpr int kLogStallMs = 30000;

struct LogWrite {
  size_t bytes = 0;  // written (0: the viewer was not behind, or the write failed)
  int err = 0;       // the errno of a failed plain write (ETIME: timed out), or the TLS code
};

// Writes up to about max_bytes of what viewer `v` is behind on, from its place: on a plain socket
// as one gather write, under TLS (`tls` set) flattened once into one string for the channel. Its
// place moves on by what went out. A viewer that is slow to read never holds the log while it
// waits: what the socket did not take of the entry it stopped inside is copied out (at most one
// message), and its place moves to that entry's end before the call waits. Blocks the calling
// coroutine until some bytes went out, or a plain socket takes nothing for kLogStallMs (ETIME).
LogWrite write_from_log(LogReader& log, LogViewer* v, st_netfd_t sock, const LogTlsSend* tls,
                        size_t max_bytes);
