#pragma once
// A directory below a root opened one element at a time, never through a symbolic link: whatever
// removes files below the media root works on these descriptors (unlinkat), so an operator's link
// (a stream directory, a virtual host's, pointing elsewhere) cannot lead a removal out of the root,
// and a directory replaced by a link meanwhile is not followed either. The root itself is opened
// as configured, a link or not.
#include <cstddef>
#include <string>
#include <vector>

class RootWalk {
 public:
  RootWalk() = default;
  ~RootWalk();
  RootWalk(const RootWalk&) = delete;
  RootWalk& operator=(const RootWalk&) = delete;

  // Opens `root` and each '/'-separated element of `rel` below it. 0, or the errno of the first
  // that could not be opened: ELOOP when it is a symbolic link (link() then names it), ENOENT
  // when it is not there, ENOTDIR when it is no directory.
  int open(const std::string& root, const std::string& rel);
  // The descriptor of the directory `up` levels above the innermost (0: the innermost; the root
  // is elements() levels up). Valid after open() returned 0.
  int fd(size_t up = 0) const { return fds_[fds_.size() - 1 - up]; }
  // The name of the directory `up` levels above the innermost in its parent.
  const std::string& name(size_t up = 0) const { return names_[names_.size() - 1 - up]; }
  size_t elements() const { return names_.size(); }
  // `rel` up to and including the element that is a link (after ELOOP).
  const std::string& link() const { return link_; }
  // The innermost directory's descriptor, handed to the caller to close: the walk forgets it.
  int take();

 private:
  void close_all();

  std::vector<int> fds_;  // the root first
  std::vector<std::string> names_;
  std::string link_;
};

// `path` below `root`: the root as it opens ("/" for the file system's) and the rest below it;
// false when `path` is not below it.
bool split_below_root(const std::string& root, const std::string& path, std::string& top,
                      std::string& rel);

// True when the directory `dir` lies below `root` and one of the directories from the root down to
// it (itself included) is a symbolic link. Missing directories are no link: one made later in
// their place is made by the caller, a directory.
bool past_link_below_root(const std::string& root, const std::string& dir);

// The media root the server's file work is confined to: below it, file_utils' make_dirs,
// replace_whole_file and delete_file, and the file writer's own opens, never pass a symbolic link
// (an operator's link below the root, a stream directory pointing elsewhere, is not the server's:
// nothing is made, written, replaced or removed beyond it; the call fails with ELOOP). Empty (as
// until set): no confinement. Set once at the start, before the file writer thread runs.
void confine_files_to(const std::string& root);
const std::string& confined_root();
// ELOOP when `path` lies below the confined root and a directory on its way is a symbolic link
// (`path` itself too when `dir`); else 0.
int past_confined_link(const std::string& path, bool dir);
