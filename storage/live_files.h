#pragma once
// The live window of a stream directory, as files on disk: what the HLS and DASH packagers write
// at the top of <hlspath>/<vhost>/<stream>/ while a stream runs (the live and running VOD
// playlists and manifests, segments, initialisation segments, the DASH spools, and the temporary
// twins "<name>.tmp" of any of them that a replace in progress leaves), told apart from what a
// stream keeps for good (the dated recordings in "<day>/" directories) and from anything else a
// directory may hold (another stream's directory below it, an operator's own file), which is
// never touched.
//
// The sweep that removes a window runs on the file writer thread (storage/file_jobs.h), in two
// steps: first the playlists and manifests, so a player is answered "not found" for the list
// rather than handed one whose segments are gone; a while later (long enough for a player that
// fetched a list just before to fetch what it names) the segments, then the directory, when
// nothing is left in it, and the empty directories between it and its virtual host's, which a name
// with '/' in it made. Both walk from the media root without following a symbolic link
// (storage/root_walk.h) and remove only regular files of the names above: a stream directory
// that is a link (an operator's, to a directory elsewhere) is left as it is.
#include <atomic>
#include <cstddef>
#include <string>
#include <vector>

#include "storage/name_series.h"

// Whether `name` (a file name, no directory) is part of a live window: every name a packager
// gives a live file, with or without ".tmp" behind it.
bool is_live_file(const std::string& name);
// Whether it is one of the playlists or manifests (removed first).
bool is_live_list(const std::string& name);

// One sweep of a stream directory, handed to the file writer. Built on the event thread; the
// writer fills the results; the flags may be set on the event thread meanwhile.
struct LiveSweep {
  std::string root;  // the media root
  std::string key;   // the stream's directory below it, "<vhost>/<stream>"
  std::string dir;   // root + key: what holds name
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
  // The element of the key that is a symbolic link ("<vhost>/<stream>" or a part of it): nothing
  // below it was touched.
  std::string link;
  // What the lists and segments it found said, read before they went: a later publisher of the
  // stream names its segments on from there (storage/name_series.h).
  NameSeries series;
};

// The first step: removes the playlists and manifests of the window. 0 (as below).
int sweep_live_lists(LiveSweep& sweep);
// Removes what is left of the live window, the lists first, then the directories as said above. 0
// (what could not be removed is counted in the sweep; a directory already gone is no failure).
int sweep_live_files(LiveSweep& sweep);

// The directories below `root` (keys, as LiveSweep::key) that hold a live window: what a server
// that did not stop cleanly (killed, crashed, the power gone) or whose streams ended at its stop
// left behind. Walked without following a symbolic link, at most kMaxLeftOverDepth directories
// deep; the links met that lead to a directory are named in `links` (they are left as they are).
constexpr size_t kMaxLeftOverDepth = 64;
std::vector<std::string> find_left_over_windows(const std::string& root,
                                                std::vector<std::string>* links = nullptr);
