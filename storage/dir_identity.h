#pragma once
// A stream directory as the file writer last saw it. An operator's `rm -rf`, a clean-up or the
// other packager of the stream may remove the directory and make it again under the same name:
// the name then leads to another directory, and the files written into the first one are not in
// it. The writer tells the two apart by the directory's device and inode, one stat a look. Touched
// only by whichever thread runs the file jobs.
#include <sys/stat.h>

#include <cstdint>
#include <string>

class DirIdentity {
 public:
  enum class Seen {
    Missing,  // no directory under the name (errno says why)
    Same,     // the directory known, or any directory while none is known
    Other,    // a directory other than the one known: made again under the name
  };

  // Looks at `dir`, its status into `st`; nothing is noted (know()).
  Seen look(const std::string& dir, struct stat& st) const;
  // The directory of `st` is the one known from now on.
  void know(const struct stat& st);
  // No directory is known until the next know().
  void forget() { known_ = false; }
  bool known() const { return known_; }

 private:
  bool known_ = false;
  uint64_t dev_ = 0;
  uint64_t ino_ = 0;
};
