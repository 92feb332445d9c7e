#pragma once
// A segment file whose samples were spooled before its head was known: the packager hands the
// samples to the file writer as they come, into a spool opened with a room of zero bytes at its
// start, and the head (known once the samples are in) is put in front at the end. The segment is
// then the spool itself, its samples written once; where that cannot be (no descriptor, a head
// that did not fit its room, stale bytes in front), it is joined from a copy. Either way a reader
// never finds half a segment under its name. What the head says is the caller's: these take it
// as bytes, and the count of samples that follow it as a number. Run on the file writer thread.
#include <cstdint>
#include <string>

// Finishes a segment whose samples were spooled behind a room for its head. `spooled` is the
// size the spool has when every byte handed to it landed (its room and every append): a spool of
// another size lost bytes to a failed open or append (a full disk, no descriptor), and no segment
// is made of it (EIO). When the spool (`fd`, open for writing, or -1) holds exactly `head` then
// `payload` bytes of samples, the head goes into the room and the spool is renamed to `path`;
// otherwise the segment is joined from a copy as join_spooled_segment does. A spool that made no
// segment is removed, so the next segment's bytes never follow stale ones. Returns 0 or the errno
// of the failed step.
int seal_spooled_segment(int fd, const std::string& head, int64_t payload, const std::string& spool,
                         const std::string& path, int64_t spooled);

// Writes a segment whose samples were spooled: `head` followed by the last `payload` bytes of the
// file `spool` (EINVAL when `payload` is negative: the head states none), written aside and
// renamed to `path`. The spool is emptied afterwards whatever the outcome (bytes in front of the
// segment's own are those of a segment that was refused). Returns 0 or the errno of the failed
// step (EIO when the spool holds fewer than `payload` bytes).
int join_spooled_segment(const std::string& head, int64_t payload, const std::string& spool,
                         const std::string& path);
