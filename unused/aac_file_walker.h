#pragma once
// A command-line style walker over an AAC file: lists every ADTS frame (ISO/IEC 14496-3) with its
// profile, sampling rate and size, for looking at what a publisher or a recording holds. It prints
// the table head on standard output and one line per frame to a log file.
#include <cstddef>
#include <cstdint>

// Walks `path` and writes the frame table to `log_path`. 0 when the file was walked; -1 with
// "Open file error" when either file cannot be opened. An ADIF file (no ADTS frames) is reported
// and not walked.
int simplest_aac_parser(const char* path, const char* log_path = "output_log.txt");

// Finds the next ADTS frame in `buffer`: steps byte by byte to a sync word (0xFFF) whose header
// announces a possible frame length, or to an "ADIF" header. `frame_offset` gets where it begins.
//   0  the whole frame (`frame_length` bytes) was copied to `out`;
//   1  the frame is longer than the bytes left (`frame_length` says how long);
//   2  an ADIF header begins there (its raw frames carry no headers to list);
//  -1  fewer than 7 bytes are left to look at;
//  -2  the frame does not fit in `out_capacity`.
int getADTSFrame(const uint8_t* buffer, int size, uint8_t* out, int out_capacity, int* frame_length,
                 int* frame_offset);
// Reads an ADIF header with its program config elements. 0, or -1 when the bitrate field is 0 or
// the header is cut short.
int getADIFFrame(const uint8_t* buffer, int size);

// Profile text of the two profile bits: "Main", "LC", "SSR", else "unknow". 0.
int get_aac_profile(int index, char* text, size_t capacity);
// Rate text of a sampling frequency index, "96000Hz" to "8000Hz", else "unknow". 0.
int get_aac_samplerate(int index, char* text, size_t capacity);

// The longest ADTS frame the 13-bit length field can announce.
constexpr int kAdtsMaxFrame = 8191;
