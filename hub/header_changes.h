#pragma once
// The sequence headers a publisher sends, as the stream's log tells them: the first audio and the
// first video header of a publisher are said (players and tests wait for those lines), every later
// one is counted, and the count is said once when the publisher leaves. A publisher that sends new
// parameter sets before every picture (an RTSP push whose sets change each time, a broken encoder)
// makes one line, not one per picture.
//
// Under the hub's lock, on the event thread.
#include <cstdint>
#include <string>

class HeaderChanges {
 public:
  // The stream in the lines: the hub's address, and "<vhost>/<app>/<name>" (never a key).
  void set_stream(const void* self, std::string stream);
  // A sequence header of the medium came: true when it is the publisher's first of that medium
  // (the caller says it), else it is counted.
  bool first(bool video);
  // The publisher left: the count of later headers, when there were any; then a new count.
  void end();

  uint64_t later(bool video) const { return video ? video_.later : audio_.later; }

 private:
  struct Medium {
    bool seen = false;
    uint64_t later = 0;
  };
  const void* self_ = nullptr;
  std::string stream_;
  Medium audio_;
  Medium video_;
};
