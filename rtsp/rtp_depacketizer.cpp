#include "rtsp/rtp_depacketizer.h"

#include "media/nal_units.h"
#include "rtsp/rtp_payload_format.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"

namespace Brennavoltique {

namespace {

constexpr uint8_t kH264LastNal = 23;
constexpr uint8_t kH265Paci = 50;
// Smallest FU: the payload header, the FU header and one byte of fragment data.
constexpr size_t kH264FuMin = 3;
constexpr size_t kH265FuMin = 4;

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

// One whole NAL unit of a packet into `out`; false when no unit is free.
template <typename T>
bool put_unit(std::deque<T*>& out, unit_pool<T>* pool, const rtp_package* p, uint8_t type,
              const uint8_t* data, size_t size) {
  T* unit = take_unit(pool);
  if (!unit) return false;
  unit->type = type;
  unit->timestamp = p->ms;
  unit->data.assign(reinterpret_cast<const char*>(data), size);
  out.push_back(unit);
  return true;
}

// A NAL unit under construction from fragments, with the sequence number the next fragment must
// carry: a lost fragment drops the unit rather than passing on a unit with a hole in it.
template <typename T>
struct fragment_state {
  T* unit = nullptr;
  uint16_t next_seq = 0;
};

// Appends one fragment; false (unit dropped) when it does not follow the previous one or the unit
// would pass kMaxNalUnitBytes.
// Opens a unit at its start fragment with the unit header rebuilt from the FU header bytes. A start
// fragment after a lost end fragment replaces the unfinished unit. False when no unit is free.
template <typename T>
bool start_fragment(fragment_state<T>& fu, const rtp_package* p, uint8_t nal_type,
                    const std::string& unit_header, unit_pool<T>* pool) {
  drop_unit(fu.unit, pool);
  fu.unit = take_unit(pool);
  if (!fu.unit) return false;
  fu.unit->type = nal_type;
  fu.unit->timestamp = p->ms;
  fu.unit->data = unit_header;
  fu.next_seq = p->seq;
  return true;
}

template <typename T>
bool add_fragment(fragment_state<T>& fu, const rtp_package* p, const uint8_t* data, size_t len,
                  const char* codec, unit_pool<T>* pool, DiagGate* log) {
  if (p->seq != fu.next_seq) {
    diag_gated(log, "rtp(%s, seq: %d) fragment lost, unit dropped", codec, p->seq);
    drop_unit(fu.unit, pool);
    return false;
  }
  if (fu.unit->data.size() + len > kMaxNalUnitBytes) {
    diag_gated(log, "rtp(%s, seq: %d) fragmented unit too big(%zu), dropped", codec, p->seq,
               fu.unit->data.size() + len);
    drop_unit(fu.unit, pool);
    return false;
  }
  fu.unit->data.append(reinterpret_cast<const char*>(data), len);
  fu.next_seq = static_cast<uint16_t>(p->seq + 1);
  return true;
}

}  // namespace

// ---- AAC (RFC 3640, AAC-hbr)
// ----------------------------------------------------------------------

int get_aac_frame(std::deque<rtp_package*>& in, std::deque<rtp_package*>& spare,
                  std::deque<aac_data*>& out, int au_header_bits, const aac_clock& clock,
                  unit_pool<aac_data>* pool, DiagGate* log) {
  // An access unit split over several packets (its AU-size is larger than one payload).
  aac_data* partial = nullptr;
  size_t partial_size = 0;
  uint16_t partial_next_seq = 0;
  int rc = 0;
  while (!in.empty()) {
    rtp_package* p = in.front();
    const uint8_t* pl = p->payload();
    const size_t n = p->payload_size;
    if (au_header_bits != kAacHbrAuHeaderBits) {
      diag_gated(log, "rtp(aac, seq: %d) au header length %d not supported", p->seq,
                 au_header_bits);
    } else if (n < 2) {
      diag_gated(log, "rtp(aac, seq: %d) no au header section", p->seq);
    } else {
      const size_t header_bits = read_be16(pl);
      const size_t count = header_bits / kAacHbrAuHeaderBits;
      size_t pos = 2 + header_bits / 8;
      if (header_bits == 0 || header_bits % kAacHbrAuHeaderBits != 0 || pos > n) {
        diag_gated(log, "rtp(aac, seq: %d) bad au header section(%zu bits, payload %zu)", p->seq,
                   header_bits, n);
        drop_unit(partial, pool);
      } else {
        bool failed = false;
        for (size_t i = 0; i < count; ++i) {
          const size_t size = (size_t(pl[2 + 2 * i]) << 5) | (pl[3 + 2 * i] >> 3);
          const size_t left = n - pos;
          if (size > left) {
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
          if (clock.rate)
            unit->timestamp = static_cast<uint64_t>(
                (p->ext_timestamp + static_cast<int64_t>(i) * clock.samples_per_au) * 1000 /
                static_cast<int64_t>(clock.rate));
          unit->data.assign(reinterpret_cast<const char*>(pl + pos), size);
          out.push_back(unit);
          pos += size;
        }
        if (failed) {
          rc = -1;
          break;
        }
      }
    }
    in.pop_front();
    spare.push_back(p);
  }
  if (partial) drop_unit(partial, pool);
  return rc;
}

// ---- H.264 (RFC 6184) and H.265 (RFC 7798)
// ----------------------------------------------------------------------------

namespace {

// The packet loop of both video depacketisers: `one(p, pl, n, fu)` takes a packet's payload and
// answers false when no unit was free, which stops the loop with that packet left queued. A unit
// still waiting for its end fragment at the end is not passed on.
template <typename T, typename One>
int depacketize(std::deque<rtp_package*>& in, std::deque<rtp_package*>& spare, unit_pool<T>* pool,
                One&& one) {
  fragment_state<T> fu;
  int rc = 0;
  while (!in.empty()) {
    rtp_package* p = in.front();
    if (!one(p, p->payload(), p->payload_size, fu)) {
      rc = -1;
      break;
    }
    in.pop_front();
    spare.push_back(p);
  }
  drop_unit(fu.unit, pool);
  return rc;
}

// Where the two codecs' fragmentation units differ: the payload header (whose first byte keeps
// the unit's F and NRI, or F and LayerId, behind the FU type) is followed by the FU header (S, E
// and the unit's type), then the data.
struct FuLayout {
  const char* codec;
  size_t fu_header_at;  // bytes of payload header in front of the FU header
  size_t min_size;      // the headers and one byte of data
  codecId codec_id;     // how the FU header holds the unit's type
  uint8_t keep_mask;    // what the unit header keeps of the payload header's first byte
  int type_shift;       // where the type sits in the unit header's first byte
  const char* too_short;
  const char* no_start;
};
constexpr FuLayout kH264FuLayout{"h264",
                                 1,
                                 kH264FuMin,
                                 CODEC_H264,
                                 0xE0,
                                 0,
                                 "rtp(h264, seq: %d) fu_type_a too short(%zu)",
                                 "rtp(h264, seq: %d) fu_type_a the start fragment must is 1"};
constexpr FuLayout kH265FuLayout{"h265",
                                 2,
                                 kH265FuMin,
                                 CODEC_H265,
                                 0x81,
                                 1,
                                 "rtp(h265, seq: %d) fu too short(%zu)",
                                 "rtp(h265, seq: %d) nal type(49) the start fragment must is 1."};

// One fragmentation-unit packet: a start fragment opens the unit with its header rebuilt, a
// finished unit goes to `out`. False when no unit was free.
template <typename T>
bool take_fragment(const FuLayout& fl, fragment_state<T>& fu, const rtp_package* p,
                   const uint8_t* pl, size_t n, std::deque<T*>& out, unit_pool<T>* pool,
                   DiagGate* log) {
  if (n < fl.min_size) {
    diag_gated(log, fl.too_short, p->seq, n);
    drop_unit(fu.unit, pool);
    return true;
  }
  const uint8_t fu_header = pl[fl.fu_header_at];
  const uint8_t unit_type = fu_unit_type(fl.codec_id, fu_header);
  if (fu_header & 0x80) {
    std::string unit_header(reinterpret_cast<const char*>(pl), fl.fu_header_at);
    unit_header[0] = static_cast<char>((pl[0] & fl.keep_mask) | (unit_type << fl.type_shift));
    if (!start_fragment(fu, p, unit_type, unit_header, pool)) return false;
  } else if (!fu.unit) {
    diag_gated(log, fl.no_start, p->seq);
  }
  const size_t data_at = fl.fu_header_at + 1;
  if (fu.unit && add_fragment(fu, p, pl + data_at, n - data_at, fl.codec, pool, log) &&
      (fu_header & 0x40)) {
    out.push_back(fu.unit);
    fu.unit = nullptr;
  }
  return true;
}

}  // namespace

int get_h264_frame(std::deque<rtp_package*>& in, std::deque<rtp_package*>& spare,
                   std::deque<h264_data*>& out, unit_pool<h264_data>* pool, DiagGate* log) {
  return depacketize(
      in, spare, pool,
      [&](const rtp_package* p, const uint8_t* pl, size_t n, fragment_state<h264_data>& fu) {
        if (n == 0) {
          diag_gated(log, "rtp(h264, seq: %d) empty payload", p->seq);
          return true;
        }
        const uint8_t type = nal_type(CODEC_H264, pl[0]);
        if (type <= kH264LastNal) return put_unit(out, pool, p, type, pl, n);
        if (type == kH264StapA) {
          // Aggregation: units behind 16-bit sizes, none of them empty.
          bool failed = false;
          const bool whole = walk_length_prefixed(
              pl + 1, n - 1, 2, [&](const uint8_t* unit, size_t size, const uint8_t*) {
                if (size == 0) return false;
                const uint8_t inner = nal_type(CODEC_H264, unit[0]);
                if (inner == 0 || inner > kH264LastNal) {
                  diag_gated(log, "skiped rtp fu type(%d)", inner);
                  return true;
                }
                failed = !put_unit(out, pool, p, inner, unit, size);
                return !failed;
              });
          if (failed) return false;
          if (!whole) {
            diag_gated(log, "rtp(h264, seq: %d) bad fu_stap_a (nalu size too big)", p->seq);
            diag_gated(log, "oh !!!!!!!!");
          }
          return true;
        }
        if (type == kH264FuA) return take_fragment(kH264FuLayout, fu, p, pl, n, out, pool, log);
        diag_gated(log, "rtp(h264) no supported fu type(%d).", type);
        return true;
      });
}

int get_h265_frame(std::deque<rtp_package*>& in, std::deque<rtp_package*>& spare,
                   std::deque<h265_data*>& out, unit_pool<h265_data>* pool, DiagGate* log) {
  return depacketize(
      in, spare, pool,
      [&](const rtp_package* p, const uint8_t* pl, size_t n, fragment_state<h265_data>& fu) {
        if (n < 2) {
          diag_gated(log, "rtp(h265, seq: %d) payload too short(%zu)", p->seq, n);
          return true;
        }
        const uint8_t type = nal_type(CODEC_H265, pl[0]);
        if (type == kH265Ap) {
          // Aggregation packet: 16-bit sizes, each unit at least its two-byte header.
          bool failed = false;
          const bool whole = walk_length_prefixed(
              pl + 2, n - 2, 2, [&](const uint8_t* unit, size_t size, const uint8_t*) {
                if (size < 2) return false;
                const uint8_t inner = nal_type(CODEC_H265, unit[0]);
                if (inner >= kH265Ap) {
                  diag_gated(log, "naltype : %d, tid : %d", inner, unit[1] & 7);
                  return true;
                }
                failed = !put_unit(out, pool, p, inner, unit, size);
                return !failed;
              });
          if (failed) return false;
          if (!whole)
            diag_gated(log, "rtp(h265, seq: %d) bad aggregation packet (nalu size too big)",
                       p->seq);
          return true;
        }
        if (type == kH265Fu) return take_fragment(kH265FuLayout, fu, p, pl, n, out, pool, log);
        if (type != kH265Paci) return put_unit(out, pool, p, type, pl, n);
        return true;
      });
}

}  // namespace Brennavoltique
