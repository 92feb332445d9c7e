#pragma once
// The segment files of one DASH stream directory: the live window on disk and the copy of the
// VOD segments into a dated backup box with its ".info" index. Plain file work over lists the
// packager keeps; no lock, no coroutine.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>

// One stored media segment.
struct DashFile {
  int64_t start;     // the segment's first dts, ms
  std::string name;  // below the stream directory, with a leading '/': "/123400.m4v"
  // Wall clock (ms) when the last live manifest that named it was written or, once replaced, when
  // it was replaced; 0: none.
  int64_t listed_at = 0;
  int64_t keep_until = 0;  // the wall clock before which it stays on disk
  bool named = false;      // the newest live manifest names it
};

// A live manifest naming the newest entries of `files` (as many as it lists) was written at `now`,
// replacing the one before: a player may go on with a manifest for as long as it lists plus one
// target duration (`target_ms`, the longest segment) from the moment it last fetched it, so each
// file named stays at least that long after now, and each file the replaced manifest named and
// this one does not stays that long after now too.
void mark_dash_listed(std::deque<DashFile>& files, int64_t now, int64_t target_ms);

// Live window: while `files` (oldest first) holds more than the configured live cache (never
// fewer than the segments a live manifest lists), the oldest entry goes, file and all, unless it
// started less than the configured duration before `start`, the newest segment's start, or a
// manifest that named it may still be played at `now` (wall clock, ms).
void recycle_dash_file(int64_t start, std::deque<DashFile>& files, const std::string& directory,
                       int64_t now);

// Appends the oldest entries of `files` whose start is not after `newest` to the backup `box`,
// one "name|size|offset\r\n" line each to `index`, advancing `offset`. A copied file's path goes
// to `recycler`; the oldest files beyond the configured VOD cache (never fewer than the segments a
// live manifest lists) are deleted. An entry whose file is gone is dropped. Stops early, leaving
// the rest listed, when the box refuses a write. Returns false in that case.
bool backup_file(std::deque<DashFile>& files, int64_t newest, const std::string& directory,
                 const std::shared_ptr<FILE>& box, uint64_t& offset, std::string& index,
                 std::deque<std::string>& recycler);

// A backup's static manifest rendered for the backup name `from` ("2024-05-01/12-30-00") with the
// name changed to `to` ("2024-05-01/12-30-00_1"): the name appears only where the media and
// initialization templates name the backup's files, right before "/$Time$" or ".m4v\"" /
// ".m4a\"", which no stream name (letters, digits, '_', '.', '-' and '/') can hold, so a stream
// named like a backup keeps its name.
std::string rename_backup_manifest(const std::string& text, const std::string& from,
                                   const std::string& to);

// Writes a media segment whose samples were spooled: `head` (everything before the samples, ending
// with the 8-byte mdat header that states their size) followed by the last that-many bytes of the
// file `spool`, written aside and renamed to `path`, so a reader never sees half a segment. The
// spool is emptied afterwards whatever the outcome (bytes in front of the segment's own are those
// of a segment that was refused). Returns 0 or the errno of the failed step (EIO when the spool
// holds fewer bytes than the head states). Runs on the file writer thread.
// The head of a media segment (styp, moof, mdat header) padded to exactly `room` bytes by a free
// box right after the styp (in front when there is none), so that it fills the room left at the
// start of a spool whose samples follow it: the segment is then the spool itself, its samples
// written once. Empty when it cannot: the head is longer than the room, or short of it by fewer
// than the 8 bytes of a box header.
std::string fit_head_in_room(const std::string& head, size_t room);

// Finishes a media segment whose samples were spooled behind a room for its head: when the spool
// (`fd`, open for writing, or -1) holds exactly `head` then the samples its mdat header states,
// the head goes into the room and the spool is renamed to `path`; otherwise (no descriptor, a head
// that did not fit, stale bytes in front) the segment is joined from a copy as
// join_spooled_segment does. Returns 0 or the errno of the failed step. Runs on the file writer
// thread.
int seal_spooled_segment(int fd, const std::string& head, const std::string& spool,
                         const std::string& path);

int join_spooled_segment(const std::string& head, const std::string& spool,
                         const std::string& path);
