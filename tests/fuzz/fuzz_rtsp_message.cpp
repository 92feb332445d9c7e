// Bytes of an RTSP connection (requests, replies, chunked bodies, "$" frames), fed once in one read
// and once in reads whose cuts follow from the input. Both must give the same messages and frames
// and end the same way, every result must be 0, 2022 or 110, and no body may pass the limit. The
// same again with the connection's guard of interleaved frames (channels 0 and 1 open, as after a
// publisher's SETUP): a refused frame ends both the same way, a frame waiting behind requests is
// read once they were taken, and nothing refused or skipped is ever queued. A message refused for
// its head or its body names the status its client is told (400, 413 or 431), the same and with
// the same CSeq however the bytes were cut.
#include <st.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "rtsp/interleave_guard.h"
#include "rtsp/rtsp_parse.h"
#include "runtime/result_code.h"

namespace {

struct Units {
  std::vector<std::string> messages;
  std::vector<std::string> frames;
  bool failed = false;
  int status = 0;
  std::string cseq;
};

void drain(RTSPParse& parser, Units& units) {
  while (RTSPPackage* m = parser.getPacket()) {
    if (m->getBody().size() > RTSPParse::kMaxBody) abort();
    std::string d = m->toString(false) + m->getUrl(true) + "|" + m->getBody();
    (void)m->getValue("CSeq");
    units.messages.push_back(d);
    delete m;
  }
  while (RTSPTcpData* f = parser.getData()) {
    if (f->getData().size() != f->getLength()) abort();
    const uint16_t n = f->getLength();
    units.frames.push_back(std::string{'$', static_cast<char>(f->getChannelId()),
                                       static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)} +
                           f->packet());
    parser.putCache(f);
  }
}

void feed(const std::string& in, bool whole, uint32_t state, Units& units, bool guarded) {
  RTSPParse parser;
  InterleaveGuard guard;
  guard.open(0, true);
  guard.open(1, false);
  if (guarded) parser.setGuard(&guard);
  size_t at = 0;
  while (at < in.size()) {
    size_t n = in.size() - at;
    if (!whole) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      n = std::min<size_t>(n, 1 + state % 64);
    }
    int rc = parser.putData(static_cast<int>(n), in.data() + at);
    at += n;
    drain(parser, units);
    while (rc == RC_BUSY && parser.waitsForRequests()) {
      rc = parser.putData(0, nullptr);
      drain(parser, units);
    }
    if (guarded && parser.refused() != (rc == RC_DATA_FORMAT && !guard.why().empty())) abort();
    if (rc == RC_DATA_FORMAT) {
      units.failed = true;
      units.status = parser.failureStatus();
      units.cseq = parser.failureCSeq();
      const bool frame_refused = guarded && parser.refused();
      if (frame_refused != (units.status == 0)) abort();
      if (units.status != 0 && units.status != 400 && units.status != 413 && units.status != 431)
        abort();
      // Failed for good: nothing more is taken.
      if (parser.putData(static_cast<int>(in.size()), in.data()) != RC_DATA_FORMAT) abort();
      if (parser.getPacket() != nullptr) abort();
      return;
    }
    if (rc != RC_SUCCESS && rc != RC_BUSY) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = st_init() == 0;  // the parser's frame lock is a coroutine mutex
  if (!ready) abort();
  const std::string in(reinterpret_cast<const char*>(data), size);
  uint32_t state = 2166136261u;
  for (size_t i = 0; i < size; ++i) state = (state ^ data[i]) * 16777619u;
  for (bool guarded : {false, true}) {
    Units whole, split;
    feed(in, true, state | 1, whole, guarded);
    feed(in, false, state | 1, split, guarded);
    if (whole.messages != split.messages || whole.frames != split.frames ||
        whole.failed != split.failed || whole.status != split.status || whole.cseq != split.cseq)
      abort();
    if (guarded)
      for (const std::string& f : whole.frames)
        if (f.size() < 4 || f[1] != 0) abort();  // only the media channel is queued
  }
  return 0;
}
