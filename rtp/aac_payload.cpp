/*
 * Packs AAC frames into RTP packets and unpacks RFC 3640 AAC-hbr payloads back into access units.
 * aac_payload cuts a frame into pieces that fit one packet. Each piece carries one AU header with
 * the whole frame's size, and the last piece is flagged. get_aac_frame walks the packets of one
 * frame, splits payloads that hold several AUs and joins the fragments of one large AU. It moves
 * each packet it reads into spare. AacDepayloader::get_aac feeds it the header width, sample clock
 * and pool through the stream's read_frame callback.
 */
#include "rtp/aac_payload.h"

#include <algorithm>
#include <cstring>

#include "rtp/rtp_stream.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"

namespace Brennavoltique {

namespace {

// Without a pool the unit comes from nothrow new, so a failed allocation returns nullptr, which
// callers treat as an error.
template <typename T>
T* take_unit(unit_pool<T>* pool) {
  if (pool) return pool->take();
  return new (std::nothrow) T();
}

template <typename T>
void drop_unit(T*& unit, unit_pool<T>* pool) {
  if (!unit) return;
  if (pool)
    pool->give(unit);
  else
    delete unit;
  unit = nullptr;
}

}  // namespace

int aac_payload(const uint8_t* frame, size_t size, const rtp_stamp& stamp, uint16_t& seq,
                const rtp_packet_sink& send) {
  if (size == 0 || frame == nullptr || size > kAacMaxAuSize) return -1;
  // Payload room per packet after the AU header section. With room 1396, a 3000-byte frame goes
  // out as 1396, 1396 and 208 bytes, with last set on the third.
  const size_t room = static_cast<size_t>(rtp_max_size()) - kAacOneAuHeaderBytes;
  rtp_data pkt;
  size_t off = 0;
  while (off < size) {
    const size_t piece = std::min(room, size - off);
    const bool last = off + piece == size;
    rtp_write_header(pkt, stamp, last, seq);
    uint8_t* p = pkt.data + kRtpHeaderSize;
    // The size written is the whole frame's, not the piece's; the receiver's fragment join
    // compares this value.
    write_aac_one_au_header(p, size);
    memcpy(p + kAacOneAuHeaderBytes, frame + off, piece);
    pkt.length = static_cast<uint32_t>(kRtpHeaderSize + kAacOneAuHeaderBytes + piece);
    send(pkt);
    off += piece;
  }
  return 0;
}

// ---- AAC (RFC 3640, AAC-hbr)
// ----------------------------------------------------------------------

int get_aac_frame(std::vector<rtp_package*>& in, std::vector<rtp_package*>& spare,
                  std::vector<aac_data*>& out, int au_header_bits, const aac_clock& clock,
                  unit_pool<aac_data>* pool, DiagGate* log) {
  // An access unit split over several packets (its AU-size is larger than one payload).
  aac_data* partial = nullptr;
  size_t partial_size = 0;
  uint16_t partial_next_seq = 0;
  int rc = 0;
  size_t read = 0;  // packets read and moved to `spare`
  for (; read < in.size(); ++read) {
    rtp_package* p = in[read];
    const uint8_t* pl = p->payload();
    const size_t n = p->payload_size;
    // Packets with any other header width, or no header section, are only logged; they still go to
    // spare.
    if (au_header_bits != kAacHbrAuHeaderBits) {
      diag_gated(log, "rtp(aac, seq: %d) au header length %d not supported", p->seq,
                 au_header_bits);
    } else if (n < 2) {
      diag_gated(log, "rtp(aac, seq: %d) no au header section", p->seq);
    } else {
      // The first 16 bits give the header section length in bits. A value of 32 means two 16-bit
      // AU headers, with AU data starting at byte 6.
      const size_t header_bits = read_be16(pl);
      const size_t count = header_bits / kAacHbrAuHeaderBits;
      size_t pos = 2 + header_bits / 8;
      // A malformed section also drops any fragment in progress.
      if (header_bits == 0 || header_bits % kAacHbrAuHeaderBits != 0 || pos > n) {
        diag_gated(log, "rtp(aac, seq: %d) bad au header section(%zu bits, payload %zu)", p->seq,
                   header_bits, n);
        drop_unit(partial, pool);
      } else {
        bool failed = false;
        for (size_t i = 0; i < count; ++i) {
          const size_t size = aac_au_size(pl + 2 + 2 * i);
          const size_t left = n - pos;
          if (size > left) {
            // When several AUs are declared, the rest of the packet is abandoned, and units
            // already output stay.
            if (count != 1) {
              diag_gated(log, "rtp(aac, seq: %d) au size(%zu) runs past the payload(%zu)", p->seq,
                         size, left);
              break;
            }
            // One AU larger than the payload: a fragment. All fragments carry the whole
            // AU-size and follow each other without a gap.
            if (partial && (partial_size != size || p->seq != partial_next_seq)) {
              diag_gated(log, "rtp(aac, seq: %d) au fragment lost, unit dropped", p->seq);
              drop_unit(partial, pool);
            }
            if (!partial) {
              partial = take_unit(pool);
              if (!partial) {
                failed = true;
                break;
              }
              partial->timestamp = p->ms;
              partial_size = size;
            }
            // The whole remainder of the payload is appended. The size check below completes or
            // drops the unit: an AU of 2000 bytes completes on 1396 + 604 bytes.
            partial->data.append(reinterpret_cast<const char*>(pl + pos), left);
            partial_next_seq = static_cast<uint16_t>(p->seq + 1);
            if (partial->data.size() >= partial_size) {
              if (partial->data.size() == partial_size) {
                out.push_back(partial);
                partial = nullptr;
              } else {
                diag_gated(log, "rtp(aac, seq: %d) au fragments overrun their size, unit dropped",
                           p->seq);
                drop_unit(partial, pool);
              }
            }
            break;
          }
          // A complete AU arriving while a fragment is pending means that fragment's remaining
          // pieces were lost.
          if (partial) {
            diag_gated(log, "rtp(aac, seq: %d) au fragment lost, unit dropped", p->seq);
            drop_unit(partial, pool);
          }
          if (size == 0) continue;
          aac_data* unit = take_unit(pool);
          if (!unit) {
            failed = true;
            break;
          }
          unit->timestamp = p->ms;
          // Timestamps come from the RTP clock plus i AU durations. With ext_timestamp 48000, i =
          // 1, 1024 samples and rate 48000, the result is 49024000 / 48000 = 1021 ms. Fragments
          // keep p->ms.
          if (clock.rate)
            unit->timestamp = static_cast<uint64_t>(
                (p->ext_timestamp + static_cast<int64_t>(i) * clock.samples_per_au) * 1000 /
                static_cast<int64_t>(clock.rate));
          unit->data.assign(reinterpret_cast<const char*>(pl + pos), size);
          out.push_back(unit);
          pos += size;
        }
        // On allocation failure the current packet is not moved to spare and stays in `in`.
        if (failed) {
          rc = -1;
          break;
        }
      }
    }
    spare.push_back(p);
  }
  in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(read));
  // A fragment still open when the packets run out is dropped; fragments never carry over to the
  // next call.
  if (partial) drop_unit(partial, pool);
  return rc;
}

int AacDepayloader::get_aac(RTPStream& stream, std::vector<aac_data*>& out,
                            unit_pool<aac_data>* pool) {
  if (aulen_ == 0) return -1;
  aac_clock clock;
  // A sample rate of 0 leaves clock.rate 0, so unit timestamps fall back to each packet's ms.
  clock.rate = static_cast<uint32_t>(stream.samplerate());
  clock.samples_per_au = au_samples_;
  return stream.read_frame([&](std::vector<rtp_package*>& frame, std::vector<rtp_package*>& spare) {
    return get_aac_frame(frame, spare, out, aulen_, clock, pool, stream.log());
  });
}

}  // namespace Brennavoltique
