#pragma once
// Frame bodies queued by reference inside a connection's own output text. A live FLV viewer's
// output is its own small bytes (frame heads, tag headers, sizes, control frames) with, between
// them, the bodies of the publisher's frames, which every viewer shares: each body stays in its
// SharedBuffer, held by one reference, and goes into the socket straight from there with a gather
// write. Only the text is per viewer.
//
// A reference is a position in the text it belongs to: the body's bytes go out before the text's
// byte at that position. Positions never decrease. The container neither takes nor gives back
// references; its owner does (release_all).
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <vector>

class SharedBuffer;

class BodyRefs {
 public:
  struct Ref {
    size_t at;  // position in the text
    SharedBuffer* buf;
  };

  // A body placed at `at` of the text (at least the position of the one before).
  void add(size_t at, SharedBuffer* buf);
  // Moves every reference of src behind ours; src's text is appended to ours at `offset` (our
  // text's size before the append). src is left empty.
  void take(BodyRefs& src, size_t offset);
  bool empty() const { return refs_.empty(); }
  size_t count() const { return refs_.size(); }
  // The body bytes referenced.
  size_t bytes() const { return bytes_; }

  // The gather list of text and bodies in order, appended to out (empty pieces left out).
  void gather(const std::string& text, std::vector<iovec>& out) const;
  // The text with the bodies in place, appended to out (for a connection whose bytes must pass
  // through a send function: TLS encrypts per viewer anyway).
  void flatten(const std::string& text, std::string& out) const;

  // Calls release(buf) for every reference and empties the container.
  template <class Release>
  void release_all(Release&& release) {
    for (const Ref& r : refs_) release(r.buf);
    // clear() keeps the storage for the next batch: steady streaming allocates nothing.
    refs_.clear();
    bytes_ = 0;
  }

 private:
  std::vector<Ref> refs_;
  size_t bytes_ = 0;
};
