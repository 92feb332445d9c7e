/*
 * Compares a directory's device and inode with the pair know() recorded; look() reports Other only
 * once something is known.
 */
#include "storage/dir_identity.h"

DirIdentity::Seen DirIdentity::look(const std::string& dir, struct stat& st) const {
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Seen::Missing;
  if (known_ && (uint64_t(st.st_dev) != dev_ || uint64_t(st.st_ino) != ino_)) return Seen::Other;
  return Seen::Same;
}

void DirIdentity::know(const struct stat& st) {
  known_ = true;
  dev_ = uint64_t(st.st_dev);
  ino_ = uint64_t(st.st_ino);
}
