/*
 * Opens a directory below a root one element at a time, refusing to pass through any symbolic
 * link. RootWalk keeps a stack of open descriptors (root first) and the matching element names, so
 * callers can act on the innermost directory or one above it. split_below_root cuts a path into
 * the root and the part below it, and past_link_below_root uses both to test a directory. A
 * process-wide confinement root, empty until set, decides whether past_confined_link checks
 * anything at all.
 */
#include "storage/root_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

RootWalk::~RootWalk() { close_all(); }

void RootWalk::close_all() {
  for (int fd : fds_) ::close(fd);
  fds_.clear();
  names_.clear();
}

// Each call starts from scratch: earlier descriptors are closed and link_ is cleared, and any
// failure closes everything again. Empty elements are skipped, so "a//b/" walks "a" then "b".
int RootWalk::open(const std::string& root, const std::string& rel) {
  close_all();
  link_.clear();
  const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return errno;
  fds_.push_back(top);
  size_t from = 0;
  while (from < rel.size()) {
    size_t slash = rel.find('/', from);
    if (slash == std::string::npos) slash = rel.size();
    std::string element = rel.substr(from, slash - from);
    from = slash + 1;
    if (element.empty()) continue;
    // ".." would lead out as surely as a link.
    if (element == "." || element == "..") {
      close_all();
      return EINVAL;
    }
    const int fd =
        ::openat(fds_.back(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // O_NOFOLLOW with O_DIRECTORY: a link may answer ENOTDIR instead of ELOOP.
      struct stat st;
      // When the error is not already ELOOP, an fstatat that does not follow links tells a link
      // apart from a real non-directory.
      if (err != ELOOP && ::fstatat(fds_.back(), element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
      // link_ is rel up to the failing element: for "a/b/c", a link at "b" gives "a/b".
      if (err == ELOOP) link_ = rel.substr(0, slash);
      close_all();
      return err;
    }
    fds_.push_back(fd);
    names_.push_back(std::move(element));
  }
  return 0;
}

// Needs at least one descriptor. When rel had no elements only the root is held and names_ is
// empty, hence the check.
int RootWalk::take() {
  const int fd = fds_.back();
  fds_.pop_back();
  if (!names_.empty()) names_.pop_back();
  return fd;
}

bool split_below_root(const std::string& root, const std::string& path, std::string& top,
                      std::string& rel) {
  top = root;
  while (!top.empty() && top.back() == '/') top.pop_back();  // "/" itself becomes ""
  // For root "/srv/", top is "/srv": "/srv/x" passes, but "/srv", "/srv/" and "/srvx/y" fail. For
  // root "/", top becomes "" and "/a" gives rel "a".
  if (root.empty() || path.size() <= top.size() + 1 || path.compare(0, top.size(), top) != 0 ||
      path[top.size()] != '/')
    return false;
  rel = path.substr(top.size() + 1);
  if (top.empty()) top = "/";
  return true;
}

bool past_link_below_root(const std::string& root, const std::string& dir) {
  std::string top, rel;
  if (!split_below_root(root, dir, top, rel)) return false;
  RootWalk walk;
  // ENOENT, ENOTDIR and other failures all count as no link.
  return walk.open(top, rel) == ELOOP;
}

namespace {

std::string& confinement() {
  static std::string root;
  return root;
}

}  // namespace

void confine_files_to(const std::string& root) {
  // A second start with the same root writes nothing a running thread may be reading.
  if (confinement() != root) confinement() = root;
}

const std::string& confined_root() { return confinement(); }

// For a file only its parent is walked: "/srv/a/f" walks "/srv/a". A path with no slash is never
// checked.
int past_confined_link(const std::string& path, bool dir) {
  const std::string& root = confinement();
  if (root.empty()) return 0;
  if (dir) return past_link_below_root(root, path) ? ELOOP : 0;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return 0;
  return past_link_below_root(root, path.substr(0, slash)) ? ELOOP : 0;
}
