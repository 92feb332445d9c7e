#pragma once
// Shared bodies queued by reference inside a connection's own output text. A viewer's output is
// its own small bytes (replies, frame heads, tag headers, per-viewer packet prefixes) with, between
// them, slices of bodies that every viewer of a stream shares: each slice stays where it is, held
// by one reference of its body, and goes into the socket straight from there with a gather write.
// Only the text is per viewer.
//
// A reference is a position in the text it belongs to: its bytes go out before the text's byte at
// that position. Positions never decrease. The container neither takes nor gives back references;
// its owner does (release_all), so one body type can be counted however its owner counts it.
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

template <class Body>
class GatherRefs {
 public:
  struct Ref {
    size_t at;  // position in the text
    Body* body;
    const uint8_t* data;  // the slice of the body that goes out
    size_t len;
  };

  // A slice of `body` placed at `at` of the text (at least the position of the one before).
  void add(size_t at, Body* body, const void* data, size_t len) {
    refs_.push_back(Ref{at, body, static_cast<const uint8_t*>(data), len});
    bytes_ += len;
  }
  // Moves every reference of src behind ours; src's text is appended to ours at `offset` (our
  // text's size before the append). src is left empty.
  void take(GatherRefs& src, size_t offset) {
    if (refs_.empty() && offset == 0) {
      refs_.swap(src.refs_);
      bytes_ = src.bytes_;
      src.bytes_ = 0;
      return;
    }
    refs_.reserve(refs_.size() + src.refs_.size());
    for (const Ref& r : src.refs_) refs_.push_back(Ref{r.at + offset, r.body, r.data, r.len});
    bytes_ += src.bytes_;
    src.refs_.clear();
    src.bytes_ = 0;
  }
  bool empty() const { return refs_.empty(); }
  size_t count() const { return refs_.size(); }
  // The body bytes referenced.
  size_t bytes() const { return bytes_; }

  // The gather list of text and slices in order, appended to out (empty pieces left out).
  void gather(const std::string& text, std::vector<iovec>& out) const {
    size_t from = 0;
    for (const Ref& r : refs_) {
      push(out, text.data() + from, r.at - from);
      push(out, r.data, r.len);
      from = r.at;
    }
    push(out, text.data() + from, text.size() - from);
  }
  // The text with the slices in place, appended to out (for a connection whose bytes must pass
  // through a send function: TLS encrypts per viewer anyway).
  void flatten(const std::string& text, std::string& out) const {
    out.reserve(out.size() + text.size() + bytes_);
    size_t from = 0;
    for (const Ref& r : refs_) {
      out.append(text, from, r.at - from);
      out.append(reinterpret_cast<const char*>(r.data), r.len);
      from = r.at;
    }
    out.append(text, from, std::string::npos);
  }

  // Calls release(body) for every reference and empties the container.
  template <class Release>
  void release_all(Release&& release) {
    for (const Ref& r : refs_) release(r.body);
    // clear() keeps the storage for the next batch: steady streaming allocates nothing.
    refs_.clear();
    bytes_ = 0;
  }

 private:
  static void push(std::vector<iovec>& out, const void* base, size_t len) {
    if (len == 0) return;
    out.push_back(iovec{const_cast<void*>(base), len});
  }

  std::vector<Ref> refs_;
  size_t bytes_ = 0;
};
