#pragma once
// The live window of a stream directory, as files on disk: what the HLS and DASH packagers write
// at the top of <hlspath>/<vhost>/<stream>/ while a stream runs (the live and running VOD
// playlists and manifests, segments, initialisation segments, the DASH spools, and the temporary
// twins "<name>.tmp" of any of them that a replace in progress leaves), told apart from what a
// stream keeps for good (the dated recordings in "<day>/" directories) and from anything else a
// directory may hold (another stream's directory below it, an operator's own file), which is
// never touched.
//
// The sweep that removes a window runs on the file writer thread (runtime/file_jobs.h): it takes
// the playlists and manifests away before the segments they name, so a player is answered "not
// found" for the list rather than handed one whose segments are gone; then the directory, when
// nothing is left in it, and the empty directories between it and its virtual host's, which a
// name with '/' in it made.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

// Whether `name` (a file name, no directory) is part of a live window: every name a packager
// gives a live file, with or without ".tmp" behind it.
bool is_live_file(const std::string& name);
// Whether it is one of the playlists or manifests (removed first).
bool is_live_list(const std::string& name);

// One sweep of a stream directory, handed to the file writer. Built on the event thread; the
// writer fills the results; the flags may be set on the event thread meanwhile.
struct LiveSweep {
  std::string dir;  // the stream's directory
  // The directories between it and its virtual host's directory, innermost first: each goes when
  // it is empty, up to the first that is not.
  std::vector<std::string> parents;
  // A packager writes into `dir` again: nothing is touched (its files reuse the names).
  std::atomic<bool> reclaimed{false};
  // How many of `parents`, innermost first, may go: a packager of a parent directory lowers it
  // (an empty directory a packager is about to fill must stay).
  std::atomic<size_t> parents_allowed{0};

  // Found by the writer.
  size_t removed = 0;        // files removed
  size_t left = 0;           // live files that could not be removed
  int error = 0;             // errno of the first that could not
  bool dir_removed = false;  // the directory itself is gone
};

// Removes the live window of `sweep.dir`, then the directories as said above. 0 (what could not
// be removed is counted in the sweep; a directory already gone is no failure).
int sweep_live_files(LiveSweep& sweep);
