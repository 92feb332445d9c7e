#pragma once
// Reads of a manifest the packager does without: the text into a caller's buffer, and the newest
// timeline entry of a track.
#include <cstddef>
#include <cstdint>

#include "mpd/dash_mpd.h"

// The manifest into a caller's buffer, NUL-terminated, at the current time. Returns the text's
// length; when that is not below `size` the text did not fit, nothing but an empty string was
// written, and the caller grows the buffer to at least the result + 1 and calls again.
int dash_mpd_playlist(const dash_mpd_t* mpd, char* buffer, size_t size, const char* name);

// Start of the newest timeline entry of the first set of that object type that has one, else 0.
int64_t dash_mpd_last_timestamp(const dash_mpd_t* mpd, uint8_t object);
