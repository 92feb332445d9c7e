// Datagrams as an RTP port receives them (each record a 16-bit big-endian length and the bytes):
// through the packet front in proxy and in direct mode, and through a reorder stream drained as
// the converter drains it. Queues must stay within their limits and every released packet's
// payload inside the packet.
#include <st.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "rtp/rtp_access_unit.h"
#include "rtp/aac_payload.h"
#include "rtp/rtp_parse.h"
#include "rtp/rtp_stream.h"

using namespace Brennavoltique;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = st_init() == 0;  // the queues' locks are coroutine mutexes
  if (!ready) abort();
  constexpr int kQueue = 32;
  constexpr uint32_t kStreamLimit = 64;
  RTPParse proxy, direct;
  proxy.setproxy(true);
  proxy.setmaxque(kQueue);
  proxy.seth264(96);
  proxy.setaac(97);
  direct.setmaxque(kQueue);
  direct.seth265(96);
  direct.setaac(97);
  AacDepayloader aac;
  aac.set_aulen(16);
  direct.audio_stream()->set_samplerate(48000);
  RTPStream stream;
  stream.set_wait(1);

  size_t at = 0;
  while (at + 2 <= size) {
    const size_t n = (size_t(data[at]) << 8) | data[at + 1];
    at += 2;
    const size_t len = n < size - at ? n : size - at;
    const uint8_t* pkt = data + at;
    at += len;
    proxy.put_data(pkt, static_cast<int>(len));
    direct.put_data(pkt, static_cast<int>(len));
    stream.put_data(pkt, static_cast<int>(len), kStreamLimit);
    if (proxy.queued() > static_cast<size_t>(kQueue) || stream.queued() > kStreamLimit) abort();
    if (len % 3 == 0) {
      while (rtp_data* d = proxy.get_data()) {
        if (d->length > kRtpMaxPacket || (d->payload != 96 && d->payload != 97)) abort();
        proxy.put_cache(d);
      }
    }
    std::vector<rtp_package*> frame;
    while (stream.get_data(frame) == 0) {
      for (rtp_package* p : frame) {
        if (p->payload_offset + p->payload_size > p->length || p->length > kRtpMaxPacket) abort();
        stream.put_cache(p);
      }
      frame.clear();
    }
    if (direct.video_stream() != nullptr) {
      RtpAccessUnit assembler(CODEC_H265);
      VideoAccessUnit au;
      uint64_t ms = 0;
      assembler.get_video(*direct.video_stream(), au, ms);
    }
    std::vector<aac_data*> audio;
    if (direct.audio_stream() != nullptr) aac.get_aac(*direct.audio_stream(), audio);
    for (aac_data* u : audio) delete u;
  }
  if (proxy.spare() > static_cast<size_t>(kQueue)) abort();
  return 0;
}
