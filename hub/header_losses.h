#pragma once
// Frames of a stream its outputs (packagers, the RTMP-fed RTSP output) cannot take for want of a
// codec header: an AAC frame before any AAC sequence header or after one whose
// AudioSpecificConfig cannot be read (an empty one, as some encoders send), an H.264 or H.265
// picture before any decoder configuration record or after one without its parameter sets. A
// fault of the stream, not of one output: said once, naming the stream, when a run of such
// frames begins, and once with the number of frames when the publisher leaves, also noted in the
// loss ledger for the server's closing line. Never a line per frame or per output.
//
// Under the hub's lock, on the event thread.
#include <cstdint>
#include <string>

#include "hub/stream_metadata.h"
#include "media/flv_tag.h"

class HeaderLosses {
 public:
  // Why a frame cannot be taken.
  enum class Why : uint8_t {
    kNone,      // it can: its codec's header is there and readable
    kMissing,   // no header of its codec yet
    kUnusable,  // the header cannot be read
  };

  // What the stream's headers give one frame of it: `codecs` as the hub read them. kNone too for
  // a message that is no AAC frame or picture (a header, an end of sequence, other codecs).
  static Why judge(const FlvFrame& frame, const StreamCodecs& codecs);

  // The stream in the lines: the hub's address, and "<vhost>/<app>/<name>" (never a key).
  void set_stream(const void* self, std::string stream);
  // One message of the publisher: an AAC frame or a picture is counted when judged a loss, and
  // ends a run of losses otherwise; other messages change nothing.
  void frame(const FlvFrame& frame, const StreamCodecs& codecs);
  // The publisher left: the totals, when anything was lost, then nothing counted.
  void end();

  uint64_t audio_lost() const { return audio_.missing + audio_.unusable; }
  uint64_t video_lost() const { return video_.missing + video_.unusable; }

 private:
  struct Track {
    uint64_t missing = 0;
    uint64_t unusable = 0;
    Why said = Why::kNone;  // the fault of the run of losses already said; kNone: no run
  };
  void count(Track& t, const char* medium, Why why);
  // "<n> audio frames with no header", or "<n> audio frames (<m> with no header, <k> with a header
  // that cannot be read)" when both; "" for none.
  static std::string total(const Track& t, const char* medium);

  const void* self_ = nullptr;
  std::string stream_;
  Track audio_;
  Track video_;
};
