#pragma once
// The segment files of one DASH stream directory: the live window on disk, and the head of a
// segment whose samples were spooled (the sealing itself is storage/spooled_segment.h's). Plain
// work over lists the packager keeps; no lock, no coroutine.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct SegmentFate;

// Segment files of a track a cache keeps: the configured number, never fewer than a live manifest
// lists (those files must stay whatever the settings say).
uint64_t dash_files_kept(uint64_t configured);

// One media segment handed to the file writer.
struct DashFile {
  int64_t start;         // the segment's timeline start, ms
  std::string name;      // below the stream directory, with a leading '/': "/123400.m4v"
  int64_t duration = 0;  // of its timeline entry, ms
  uint64_t seq = 0;      // the packager's count of segments handed over, this one included
  // Whether the writer stored it whole (read on the writer thread, or after its completion).
  std::shared_ptr<const SegmentFate> fate{};
  // Wall clock (ms) when the last live manifest that named it was written or, once replaced, when
  // it was replaced; 0: none.
  int64_t listed_at = 0;
  int64_t keep_until = 0;  // the wall clock before which it stays on disk
  bool named = false;      // the newest live manifest on disk names it
};

// A live manifest naming the entries of `files` that start at `named` (rising) was written at
// `now`, replacing the one before: a player may go on with a manifest for as long as it lists
// plus one target duration (`target_ms`, the longest segment) from the moment it last fetched it,
// so each file named stays at least that long after now, and each file the replaced manifest
// named and this one does not stays that long after now too. A manifest that could not be
// written is no call here: the one on disk goes on naming what it names.
void mark_dash_listed(std::vector<DashFile>& files, int64_t now, int64_t target_ms,
                      const std::vector<int64_t>& named);

// Live window: while `files` (oldest first) holds more than the configured live cache (never
// fewer than the segments a live manifest lists), the oldest entry goes, file and all, unless it
// started less than the configured duration before `start`, the newest segment's start, or the
// live manifest on disk names it, or one that named it may still be played at `now` (wall clock,
// ms).
void recycle_dash_file(int64_t start, std::vector<DashFile>& files, const std::string& directory,
                       int64_t now);

// The head of a media segment (styp, moof, mdat header) padded to exactly `room` bytes by a free
// box right after the styp (in front when there is none), so that it fills the room left at the
// start of a spool whose samples follow it: the segment is then the spool itself, its samples
// written once. Empty when it cannot: the head is longer than the room, or short of it by fewer
// than the 8 bytes of a box header.
std::string fit_head_in_room(const std::string& head, size_t room);

// The count of sample bytes the mdat header at the end of `head` (a media segment's head: styp,
// moof, mdat header) states, or -1 when it ends with none: what follows the head in the segment's
// spool (storage/spooled_segment.h).
int64_t mdat_payload_size(const std::string& head);
