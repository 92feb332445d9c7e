#pragma once
// What a packager's stream could not keep, said once, the same way by every packager: one line
// when its writes start failing (with the system's reason), and, at its end, one line with the
// totals, also noted in the loss ledger for the server's closing line. Whatever fails in between
// (every segment of a minute on a full disk) is counted, not said again. When a run of failures is
// over is the packager's own rule (what it must have written whole again); it says so with
// run_over().
//
// Event thread only (the file writer's completions run there).
#include <cstdint>
#include <string>

class StreamLosses {
 public:
  // tag and self: the packager's tag and address in its lines; stream: "<vhost>/<name>" (never a
  // key); kind: the packager's name in the ledger ("hls", "dash").
  StreamLosses(const char* tag, const void* self, std::string stream, const char* kind);

  void set_owner(const char* tag, const void* self, std::string stream) {
    tag_ = tag;
    self_ = self;
    stream_ = std::move(stream);
  }

  // A write failed: `what` names the file (below the stream directory), `err` the reason. Said
  // when it begins a run of failures.
  void write_failed(const std::string& what, int err);
  // Writes succeed again: the next failure begins a new run.
  void run_over() { failing_ = false; }
  bool failing() const { return failing_; }

  // Segments never listed, or gone from the lists with their directory.
  void segments_lost(uint64_t n = 1) { segments_ += n; }
  // A recording that left segments out for good.
  void backup_incomplete() { ++backups_; }

  // The totals, when anything was lost; once.
  void end();

  uint64_t segments() const { return segments_; }
  uint64_t backups() const { return backups_; }

 private:
  const char* tag_;
  const void* self_;
  std::string stream_;
  const char* kind_;
  bool failing_ = false;  // the line of the present run of failures has been said
  bool ended_ = false;
  uint64_t segments_ = 0;
  uint64_t backups_ = 0;
};
