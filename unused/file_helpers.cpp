/*
 * Plain file-system helpers over stdio and POSIX calls. They read a whole file in 64 KiB chunks,
 * test that a file opens, delete a directory tree depth first, and do simple path tests.
 */
#include "unused/file_helpers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "storage/file_utils.h"

std::string get_config_path() { return get_current_dir() + "config.xml"; }

std::string read_file(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return std::string();
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.append(buf, n);
  fclose(f);
  return data;
}

bool file_exists(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (!f) return false;
  fclose(f);
  return true;
}

bool remove_dir_tree(const std::string& dir) {
  // Each entry is examined with lstat, so a link to a directory is seen as a link and never
  // descended into.
  bool opened = for_each_dir_entry(dir, [&dir](const std::string& name) {
    std::string full = dir + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      remove_dir_tree(full);  // removes `full` itself when it empties
    } else if (S_ISREG(st.st_mode)) {
      unlink(full.c_str());
    }
    // Links and special files stay: deleting through a link could reach outside the tree.
  });
  // When the directory could not be listed, rmdir is not attempted.
  if (!opened) return false;
  return rmdir(dir.c_str()) == 0;
}

bool delete_path(const std::string& path) {
  // A directory goes through the recursive delete and anything else through delete_file.
  return dir_exists(path) ? remove_dir_tree(path) : delete_file(path);
}

bool get_dir_part(const std::string& path, std::string& out) {
  size_t at = path.find_last_of("/\\");
  if (at != std::string::npos) out = path.substr(0, at);
  return true;
}

// Any first character counts as the drive letter, so "C:\" and "1:\" both pass, while "C:" or
// "C:\x" do not.
bool is_drive_root(const char* text) { return text && text[0] && strcmp(text + 1, ":\\") == 0; }
