#pragma once
// Where a stream's HLS and DASH files live: <hlspath><vhost>/<stream>, from the stream's registry
// key "rtmp://<vhost>/<app>/<stream>": one directory per virtual host (the default one is
// "_default_"), the stream name as it stands; the application takes no part. A ":port" in the
// host is written '-' ("h:1936" gives "h-1936"), as directories of older releases were named.
// Both parts come from the network (a configured host name, the publish name), so they are checked
// before they become a path: the host must be letters, digits, '.', '-' and '_' with an optional
// ":port"; each '/'-separated stream element follows the identity's element rule
// (check_path_element: never empty, "." or "..", no control character or backslash, at most a file
// name's length), the whole name at most kMaxNameBytes, and no '?' or '#' (an identity never holds
// them, and HTTP could never ask for such a directory). Every other byte (UTF-8, '%', blanks) is
// the name's own: a name an encoder may publish gets its directory. Anything else gets none.
#include <cstddef>
#include <string>
#include <vector>

// The stream's directory below the media root, "host[-port]/stream"; empty when refused.
std::string stream_dir_key(const std::string& url);
// The stream's directory: the media root (RTMPConfig::mHlsRootPath) followed by its key; empty
// when the URL is refused or the directory with its longest file would exceed a path's length.
std::string safe_stream_dir(const std::string& url);

// A stream directory opened from the media root one element at a time, never through a symbolic
// link: whatever removes files below the root works on these descriptors (unlinkat), so an
// operator's link (a stream directory, a virtual host's, pointing elsewhere) cannot lead a
// removal out of the root, and a directory renamed or replaced by a link meanwhile is not
// followed either. The root itself is opened as configured, a link or not.
class StreamDirWalk {
 public:
  StreamDirWalk() = default;
  ~StreamDirWalk();
  StreamDirWalk(const StreamDirWalk&) = delete;
  StreamDirWalk& operator=(const StreamDirWalk&) = delete;

  // Opens `root` and each '/'-separated element of `key` below it. 0, or the errno of the first
  // that could not be opened: ELOOP when it is a symbolic link (link() then names it), ENOENT
  // when it is not there, ENOTDIR when it is no directory.
  int open(const std::string& root, const std::string& key);
  // The descriptor of the directory `up` levels above the stream's (0: the stream's own; the
  // root is elements() levels up). Valid after open() returned 0.
  int fd(size_t up = 0) const { return fds_[fds_.size() - 1 - up]; }
  // The name of the directory `up` levels above the stream's in its parent.
  const std::string& name(size_t up = 0) const { return names_[names_.size() - 1 - up]; }
  size_t elements() const { return names_.size(); }
  // The key up to and including the element that is a link (after ELOOP).
  const std::string& link() const { return link_; }

 private:
  void close_all();

  std::vector<int> fds_;  // the root first
  std::vector<std::string> names_;
  std::string link_;
};
