#pragma once
// Working directory, existence of directories, recursive creation, deletion of files, copying
// and directory listings. Everything blocks the calling coroutine (and the process thread) while
// the file system works; failures come back only through the result.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <string>

namespace Brennavoltique {

// One entry of a file listing.
struct _tagFileInfo {
  std::string name;  // file name without directory
  double time;       // status-change time in local time, as a calendar day number
  uint32_t size;     // low 32 bits of the file size

  _tagFileInfo();
  ~_tagFileInfo();
  _tagFileInfo(const _tagFileInfo& other);
  _tagFileInfo& operator=(const _tagFileInfo& other) = default;
};

}  // namespace Brennavoltique

// The working directory followed by "/"; "./" when it cannot be read.
std::string get_current_dir();

// One trailing "/" is ignored; "/" itself gives false.
bool dir_exists(const std::string& path);

// True when the file is gone afterwards (removed now, or not there to begin with).
bool delete_file(const std::string& path);
// Opens `path` for writing (O_WRONLY | O_CREAT | O_CLOEXEC and `flags`, mode 0644) into `fd`. 0,
// or the errno. Below the confined root it is opened relative to its directory's held
// descriptor and a link of its name is not followed (ELOOP).
int open_for_writing(const std::string& path, int flags, int& fd);
// True when `path` names a regular file (a link to one too).
bool is_regular_file(const std::string& path);
// Creates every missing directory of the path (mode 0755). False for an empty path, or when a
// component cannot be created or exists as something other than a directory.
bool make_dirs(const std::string& path);
// 0 when `dir` is a directory this process may list, create files in and remove them from;
// a missing one is created first, with its missing parents. Else the errno that says why not
// (ENOTDIR for a file in its place, EROFS, EACCES, the failed creation's).
int make_usable_dir(const std::string& dir);
// True when every byte of the source reached the destination.
bool copy_file(const std::string& src, const std::string& dst);
// Copies up to `size` bytes of `in`, from its position, to `out` in blocks of at most `block`
// bytes (8 KiB at the most); the result is what reached `out`. `write_failed` is set when `out`
// took less than it was given; a short `in` just ends the copy.
uint64_t copy_bytes(std::FILE* in, std::FILE* out, uint64_t size, size_t block, bool& write_failed);
// Opens a file for reading and measures it; false (nothing left open) when either fails.
bool open_measured(const std::string& path, std::FILE*& in, uint64_t& size);
// Creates or truncates `path` with exactly these bytes; false when any write or the close fails.
bool write_whole_file(const std::string& path, const void* data, size_t length);
// The same written aside (path + ".tmp") and renamed over `path`: a reader sees the old content
// or the new, never half of one. 0, or the errno of the failed step (no temporary is left).
int replace_whole_file(const std::string& path, const void* data, size_t length);

// Hands fn each entry of dir other than "." and ".."; false when dir cannot be opened.
bool for_each_dir_entry(const std::string& dir, const std::function<void(const std::string&)>& fn);

// Append the names of the subdirectories (containing filter, when given) of path.
// 0, or -1 for a null path, -2 when it cannot be lstat'ed, -3 when it cannot be opened.
int list_subdirs(const char* path, const char* filter, std::deque<std::string>& out);
// Append one entry per regular file. With a filter, exclude == 0 keeps only names containing it
// and exclude != 0 only names not containing it. Return codes as list_subdirs.
int list_files(const char* path, int exclude, const char* filter,
               std::deque<Brennavoltique::_tagFileInfo>& out);
