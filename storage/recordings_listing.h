#pragma once
// The recordings listing of a stream directory: its days (the dated subdirectories the packagers
// keep), or the recordings of one day (one per backup manifest, HLS or DASH). One name a line,
// percent-encoded, sorted: a day's "YYYY-MM-DD" and a time's "HH-MM-SS" sort as they happened, so
// a client reads the listing oldest first whatever order the directory keeps them in.
#include <deque>
#include <string>

// Each name percent-encoded (HTTPUtils::encode_url) and followed by CR LF, in the order given.
std::string listing_text(const std::deque<std::string>& names);

// The recording times among the file names of a day directory, each once, sorted: the names ending
// in ".m3u8" (an HLS backup) or ".mpd" (a DASH backup) without that ending ("10-00-00.m3u8" and
// "10-00-00.mpd" -> "10-00-00"). A backup's manifest is renamed into place after everything it
// names, so any other name (the ".tmp" being written, a box, an index, a copy of an initialisation
// segment) is no recording, or not yet one.
std::deque<std::string> recording_times(const std::deque<std::string>& file_names);

// The body of a listing: the days of stream_dir when day is empty, else the recordings of
// stream_dir/day, sorted. A missing or unreadable directory lists nothing.
std::string recordings_listing(const std::string& stream_dir, const std::string& day);
