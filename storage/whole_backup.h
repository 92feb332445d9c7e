#pragma once
// A dated backup of a stream's recordings is whole or is not made, whichever packager makes it
// (HLS, DASH): its name is picked so that it replaces no other backup (backup_name.h); its pieces
// (copies written beside the box, such as initialisation segments) and its box (the segments'
// files one after the other) with the box's index are written fully; its manifest (the playlist
// or MPD that lists the recording, and by which the recordings are found) is put in place last,
// written aside and renamed. A player that finds the manifest finds everything it names.
//
// A backup that fails at any step leaves none of its files behind (the backup's destructor
// removes what it wrote unless it was put in place), and none of its segments counts as taken:
// the packager keeps them all for its next backup. A segment whose file is gone (removed under
// the server) is left out of the box and counted, and the one copied after it follows a hole.
//
// Runs on whichever thread does the file work; touches nothing but the stream directory's day
// directories.
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "storage/backup_name.h"

class WholeBackup {
 public:
  // dir: the stream directory; now: names the backup; box_suffix, manifest_suffix: the box's and
  // the manifest's; piece_suffixes: every other file a backup of this kind may have beside the
  // index, so that the name picked is free for all of them.
  WholeBackup(std::string dir, time_t now, const char* box_suffix, const char* manifest_suffix,
              std::initializer_list<const char*> piece_suffixes = {});
  // Unless put in place: every file the backup wrote goes.
  ~WholeBackup();
  WholeBackup(const WholeBackup&) = delete;
  WholeBackup& operator=(const WholeBackup&) = delete;

  // Picks the name and makes its day directory. False when the backup failed (err(), what():
  // the day directory).
  bool begin();
  const BackupName& name() const { return name_; }

  // A piece beside the box, written fully: `name().base + suffix`. False when the backup failed.
  bool piece(const char* suffix, const std::string& bytes);

  // What became of a file given to the box.
  enum class Copy { In, Gone, Failed };
  // Appends the whole file `src` to the box (created at the first call) and its index line under
  // `entry`. Gone: it could not be found (nothing of it is in the box); Failed: the backup failed
  // (a read or write that did not take, a box that cannot be made), and every later step is
  // refused. `size` gets the bytes copied.
  Copy copy(const std::string& src, const std::string& entry, uint64_t* size = nullptr);
  // Files copied into the box, files found gone.
  size_t copied() const { return copied_; }
  size_t gone() const { return gone_; }

  // Closes the box (an empty one when nothing was copied), writes its index and then puts the
  // manifest in place, aside and renamed: the backup is made. False when it failed.
  bool put_in_place(const std::string& manifest);

  bool made() const { return made_; }
  bool failed() const { return err_ != 0; }
  // The errno of the step that failed, and that step's file below the stream directory.
  int err() const { return err_; }
  const std::string& what() const { return what_; }

 private:
  bool fail(int err, const std::string& path);
  bool open_box();

  std::string dir_;
  time_t now_;
  std::string box_suffix_;
  std::string manifest_suffix_;
  std::vector<std::string> suffixes_;  // every suffix a backup of this kind has
  BackupName name_;
  bool named_ = false;
  int box_ = -1;
  uint64_t offset_ = 0;  // bytes in the box
  std::string index_;    // the index's text so far
  std::unique_ptr<char[]> block_;
  size_t copied_ = 0;
  size_t gone_ = 0;
  std::vector<std::string> written_;  // the backup's files so far
  bool made_ = false;
  int err_ = 0;
  std::string what_;
};
