#include "http/body_refs.h"

#include "rtmp/shared_buffer.h"

namespace {

size_t body_size(const SharedBuffer* buf) { return static_cast<size_t>(buf->size()); }

void push(std::vector<iovec>& out, const void* base, size_t len) {
  if (len == 0) return;
  out.push_back(iovec{const_cast<void*>(base), len});
}

}  // namespace

void BodyRefs::add(size_t at, SharedBuffer* buf) {
  refs_.push_back(Ref{at, buf});
  bytes_ += body_size(buf);
}

void BodyRefs::take(BodyRefs& src, size_t offset) {
  if (refs_.empty() && offset == 0) {
    refs_.swap(src.refs_);
    bytes_ = src.bytes_;
    src.bytes_ = 0;
    return;
  }
  refs_.reserve(refs_.size() + src.refs_.size());
  for (const Ref& r : src.refs_) refs_.push_back(Ref{r.at + offset, r.buf});
  bytes_ += src.bytes_;
  src.refs_.clear();
  src.bytes_ = 0;
}

void BodyRefs::gather(const std::string& text, std::vector<iovec>& out) const {
  size_t from = 0;
  for (const Ref& r : refs_) {
    push(out, text.data() + from, r.at - from);
    push(out, r.buf->data(), body_size(r.buf));
    from = r.at;
  }
  push(out, text.data() + from, text.size() - from);
}

void BodyRefs::flatten(const std::string& text, std::string& out) const {
  out.reserve(out.size() + text.size() + bytes_);
  size_t from = 0;
  for (const Ref& r : refs_) {
    out.append(text, from, r.at - from);
    out.append(reinterpret_cast<const char*>(r.buf->data()), body_size(r.buf));
    from = r.at;
  }
  out.append(text, from, std::string::npos);
}
