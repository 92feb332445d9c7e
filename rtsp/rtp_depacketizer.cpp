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

// ---- H.264 (RFC 6184)
// ----------------------------------------------------------------------------

int get_h264_frame(std::deque<rtp_package*>& in, std::deque<rtp_package*>& spare,
                   std::deque<h264_data*>& out, unit_pool<h264_data>* pool, DiagGate* log) {
  fragment_state<h264_data> fu;
  int rc = 0;
  while (!in.empty()) {
    rtp_package* p = in.front();
    const uint8_t* pl = p->payload();
    const size_t n = p->payload_size;
    const uint8_t type = n ? (pl[0] & 0x1F) : 0;
    bool failed = false;
    if (n == 0) {
      diag_gated(log, "rtp(h264, seq: %d) empty payload", p->seq);
    } else if (type <= kH264LastNal) {
      failed = !put_unit(out, pool, p, type, pl, n);
    } else if (type == kH264StapA) {
      // Aggregation: units behind 16-bit sizes, none of them empty.
      const bool whole = walk_length_prefixed(
          pl + 1, n - 1, 2, [&](const uint8_t* unit, size_t size, const uint8_t*) {
            if (size == 0) return false;
            const uint8_t inner = unit[0] & 0x1F;
            if (inner == 0 || inner > kH264LastNal) {
              diag_gated(log, "skiped rtp fu type(%d)", inner);
              return true;
            }
            failed = !put_unit(out, pool, p, inner, unit, size);
            return !failed;
          });
      if (!failed && !whole) {
        diag_gated(log, "rtp(h264, seq: %d) bad fu_stap_a (nalu size too big)", p->seq);
        diag_gated(log, "oh !!!!!!!!");
      }
    } else if (type == kH264FuA) {
      if (n < kH264FuMin) {
        diag_gated(log, "rtp(h264, seq: %d) fu_type_a too short(%zu)", p->seq, n);
        drop_unit(fu.unit, pool);
      } else {
        const uint8_t header = pl[1];
        const uint8_t nal_type = header & 0x1F;
        if (header & 0x80) {
          failed = !start_fragment(
              fu, p, nal_type, std::string(1, static_cast<char>((pl[0] & 0xE0) | nal_type)), pool);
        } else if (!fu.unit) {
          diag_gated(log, "rtp(h264, seq: %d) fu_type_a the start fragment must is 1", p->seq);
        }
        if (!failed && fu.unit && add_fragment(fu, p, pl + 2, n - 2, "h264", pool, log) &&
            (header & 0x40)) {
          out.push_back(fu.unit);
          fu.unit = nullptr;
        }
      }
    } else {
      diag_gated(log, "rtp(h264) no supported fu type(%d).", type);
    }
    if (failed) {
      rc = -1;
      break;
    }
    in.pop_front();
    spare.push_back(p);
  }
  drop_unit(fu.unit, pool);  // a unit without its end fragment is not passed on
  return rc;
}

// ---- H.265 (RFC 7798)
// ----------------------------------------------------------------------------

int get_h265_frame(std::deque<rtp_package*>& in, std::deque<rtp_package*>& spare,
                   std::deque<h265_data*>& out, unit_pool<h265_data>* pool, DiagGate* log) {
  fragment_state<h265_data> fu;
  int rc = 0;
  while (!in.empty()) {
    rtp_package* p = in.front();
    const uint8_t* pl = p->payload();
    const size_t n = p->payload_size;
    bool failed = false;
    if (n < 2) {
      diag_gated(log, "rtp(h265, seq: %d) payload too short(%zu)", p->seq, n);
    } else {
      const uint8_t type = (pl[0] >> 1) & 0x3F;
      if (type == kH265Ap) {
        // Aggregation packet: 16-bit sizes, each unit at least its two-byte header.
        const bool whole = walk_length_prefixed(
            pl + 2, n - 2, 2, [&](const uint8_t* unit, size_t size, const uint8_t*) {
              if (size < 2) return false;
              const uint8_t inner = (unit[0] >> 1) & 0x3F;
              if (inner >= kH265Ap) {
                diag_gated(log, "naltype : %d, tid : %d", inner, unit[1] & 7);
                return true;
              }
              failed = !put_unit(out, pool, p, inner, unit, size);
              return !failed;
            });
        if (!failed && !whole)
          diag_gated(log, "rtp(h265, seq: %d) bad aggregation packet (nalu size too big)", p->seq);
      } else if (type == kH265Fu) {
        if (n < kH265FuMin) {
          diag_gated(log, "rtp(h265, seq: %d) fu too short(%zu)", p->seq, n);
          drop_unit(fu.unit, pool);
        } else {
          const uint8_t header = pl[2];
          const uint8_t nal_type = header & 0x3F;
          if (header & 0x80) {
            const char unit_header[2] = {static_cast<char>((pl[0] & 0x81) | (nal_type << 1)),
                                         static_cast<char>(pl[1])};
            failed = !start_fragment(fu, p, nal_type, std::string(unit_header, 2), pool);
          } else if (!fu.unit) {
            diag_gated(log, "rtp(h265, seq: %d) nal type(49) the start fragment must is 1.",
                       p->seq);
          }
          if (!failed && fu.unit && add_fragment(fu, p, pl + 3, n - 3, "h265", pool, log) &&
              (header & 0x40)) {
            out.push_back(fu.unit);
            fu.unit = nullptr;
          }
        }
      } else if (type != kH265Paci) {
        failed = !put_unit(out, pool, p, type, pl, n);
      }
    }
    if (failed) {
      rc = -1;
      break;
    }
    in.pop_front();
    spare.push_back(p);
  }
  drop_unit(fu.unit, pool);
  return rc;
}

}  // namespace Brennavoltique
