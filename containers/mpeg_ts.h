#pragma once
// MPEG-2 transport stream writer for HLS segments (ISO/IEC 13818-1): one program with a PAT, a PMT
// and up to kMpegTsMaxStreams elementary streams (H.264, H.265, AAC in ADTS), each access unit sent
// as one PES packet (several for an audio unit above the 16-bit PES length) cut into 188-byte TS
// packets.
//
// The writer owns no output: every packet is borrowed from the caller through `alloc` (always
// exactly kMpegTsPacketSize bytes), filled, handed to `write` and given back through `free` before
// the next one is asked for, and all packets of an access unit have been written when
// mpeg_ts_write returns. So the caller can tag each packet with the time and key flag of the unit
// being written, and reuse one packet buffer for the whole stream.
//
// PAT and PMT go out before the first access unit, before every unit flagged as a key unit, and
// before the next unit after the stream set changed (the PMT version then steps on). The PCR rides
// in the adaptation field of the first packet of every access unit of the PCR stream: the first
// video stream, or the first stream when there is no video. A PCR lower than the previous one (a
// publisher that restarted its clock) is sent with the discontinuity indicator. Timestamps are
// 90 kHz ticks and wrap at 33 bits as the standard's fields do.
#include <cstddef>
#include <cstdint>

constexpr size_t kMpegTsPacketSize = 188;
constexpr int kMpegTsMaxStreams = 8;
constexpr int kMpegTsFirstPid = 0x101;  // elementary PIDs are numbered from here in adding order
constexpr int kMpegTsPmtPid = 0x1000;
constexpr int kMpegTsProgram = 1;

// Stream types of the PMT that the writer knows.
constexpr int kMpegTsTypeAac = 0x0F;   // ISO/IEC 13818-7 audio with ADTS framing
constexpr int kMpegTsTypeH264 = 0x1B;  // Annex-B byte stream
constexpr int kMpegTsTypeH265 = 0x24;  // Annex-B byte stream

// Bit 0 of mpeg_ts_write's flags: the unit is a random access point (video key frame). Tables go
// out before it and its first packet carries the random access indicator.
constexpr int kMpegTsFlagKey = 1;

// Results of mpeg_ts_write other than 0 (a write callback's own non-zero result is passed on).
constexpr int kMpegTsBadArgument = -1;
constexpr int kMpegTsUnknownPid = -2;
constexpr int kMpegTsNoPacket = -3;  // alloc gave nothing

struct mpeg_ts_callbacks {
  // Returns a buffer of at least `bytes` bytes (always kMpegTsPacketSize), or null.
  void* (*alloc)(void* param, size_t bytes);
  // Takes back the buffer alloc gave, after write.
  void (*free)(void* param, void* packet);
  // One complete TS packet; a non-zero result stops the access unit and is returned.
  int (*write)(void* param, const void* packet, size_t bytes);
};

struct mpeg_ts_muxer;

// Null when `callbacks` or one of its functions is missing or memory is short. The table is
// copied; `param` is handed to every callback.
mpeg_ts_muxer* mpeg_ts_create(const mpeg_ts_callbacks* callbacks, void* param);
// Frees the writer; nothing is written. 0, or -1 for a null handle.
int mpeg_ts_destroy(mpeg_ts_muxer* ts);
// Adds an elementary stream of the given PMT stream type and returns its PID; -1 for an unknown
// type, a full program or a null handle. No decoder configuration is needed for the supported
// types (parameter sets travel in band), so `extra` is not looked at.
int mpeg_ts_add_stream(mpeg_ts_muxer* ts, int stream_type, const void* extra, size_t extra_bytes);
// Writes one access unit of the stream `pid`: for video an Annex-B unit (the writer inserts no
// access unit delimiter), for AAC one or more ADTS frames. 0 when every packet was written.
int mpeg_ts_write(mpeg_ts_muxer* ts, int pid, int flags, int64_t pts, int64_t dts, const void* data,
                  size_t bytes);
