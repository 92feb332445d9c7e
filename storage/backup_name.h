#pragma once
// Where the next backup of a stream's recordings goes: <dir>/<YYYY-MM-DD>/<HH-MM-SS>, local time,
// with "_1", "_2"... appended when a backup of the same second already holds a file of any of the
// backup's suffixes, so no backup replaces another.
#include <ctime>
#include <string>
#include <vector>

struct BackupName {
  std::string day;        // "YYYY-MM-DD": the day directory's name
  std::string time_name;  // "HH-MM-SS" or "HH-MM-SS_n"
  std::string day_dir;    // <dir>/<day>
  std::string base;       // <dir>/<day>/<time_name>: the backup's files are base + suffix
};

// The first choice of name at `now` (no "_n"), from the clock alone: nothing on disk is looked at.
BackupName first_backup_name(const std::string& dir, time_t now);

// Fills `out` and makes the day directory inside `dir`. False (errno set) when it cannot be made,
// `dir` itself missing included: a stream directory that went is made again by its packager, not
// here (`day_dir` is set for the caller's message); nothing else is touched then.
bool next_backup_name(const std::string& dir, time_t now, const std::vector<std::string>& suffixes,
                      BackupName& out);
