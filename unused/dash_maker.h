#pragma once
// An older twin of the HLS segmenter (hls_maker.h), kept for the fMP4 segment form: the same cut
// rule and playlist texts, with these differences, each a rule of the base class:
// - the live window keeps a fixed 4 files beyond the playlist (not `hlslivecache`);
// - a VOD backup is due once a minute, whatever `vodduration` says;
// - the fMP4 form writes no live playlist;
// - the map line of an fMP4 VOD playlist always names the stream's own "init.mp4".
// Nothing in the server makes one.
#include <string>

#include "hls/hls_maker.h"

class DashMaker : public HlsMaker {
 public:
  explicit DashMaker(bool vod);
};

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string get_utc_time();
