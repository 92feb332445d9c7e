#pragma once
// A packager the worker runs (the HLS and DASH packagers): one pass over the frames queued since
// the last; more than 0 when it consumed any. The worker knows the packagers only through this.
class PackagerPass {
 public:
  virtual int package_pass() = 0;

 protected:
  ~PackagerPass() = default;
};
