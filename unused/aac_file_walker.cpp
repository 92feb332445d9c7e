/*
 * Finds ADTS frames in a byte buffer and walks an AAC file, logging each frame's profile, sample
 * rate and length. getADTSFrame scans one byte at a time for a frame header and reports a copied
 * frame, an incomplete one, one too big for the output, or an ADIF header. simplest_aac_parser
 * fills a buffer with fread, takes frames from it until none is complete, then moves the leftover
 * bytes to the front before the next read. ADIF headers are walked bit by bit with AdifBits only
 * to check their shape, since ADIF frames carry no per-frame headers to list.
 */
#include "unused/aac_file_walker.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/bit_reader.h"
#include "runtime/diag.h"

namespace {

constexpr size_t kReadBuffer = 1 << 20;
constexpr int kAdtsHeader = 7;     // without CRC
constexpr int kAdtsHeaderCrc = 9;  // with CRC
constexpr int kTextBytes = 16;

bool is_adif(const uint8_t* p, int left) {
  return left >= 4 && p[0] == 'A' && p[1] == 'D' && p[2] == 'I' && p[3] == 'F';
}

// Reads ADIF fields of up to 32 bits; the position marks an overrun once the header is cut short.
struct AdifBits {
  const uint8_t* data;
  int size;
  int pos = 0;
  uint32_t u(int n) { return read_bits(n, data, size, pos); }
  // Reads and drops bits in pieces of at most 32, e.g. 72 as 32, 32 and 8.
  void skip(int n) {
    while (n > 0) {
      const int k = n > 32 ? 32 : n;
      u(k);
      n -= k;
    }
  }
  bool bad() const { return bits_overrun(size, pos); }
};

void skip_program_config_element(AdifBits& b) {
  b.skip(4 + 2 + 4);  // element instance tag, object type, sampling frequency index
  const int front = b.u(4), side = b.u(4), back = b.u(4), lfe = b.u(2), assoc = b.u(3), cc = b.u(4);
  if (b.u(1)) b.skip(4);  // mono mixdown
  if (b.u(1)) b.skip(4);  // stereo mixdown
  if (b.u(1)) b.skip(3);  // matrix mixdown index and pseudo surround
  // Element lists, e.g. one front and one LFE element give 1 * 5 + 1 * 4 = 9 bits.
  b.skip((front + side + back) * 5 + lfe * 4 + assoc * 4 + cc * 5);
  // From pos 37 this skips 3 bits; from pos 40 the outer % 8 makes it 0.
  b.skip((8 - b.pos % 8) % 8);  // byte alignment
  const int comment = b.u(8);
  b.skip(comment * 8);
}

}  // namespace

int get_aac_profile(int index, char* text, size_t capacity) {
  static const char* names[] = {"Main", "LC", "SSR"};
  if (text != nullptr && capacity > 0)
    std::snprintf(text, capacity, "%s", index >= 0 && index < 3 ? names[index] : "unknow");
  return 0;
}

int get_aac_samplerate(int index, char* text, size_t capacity) {
  static const char* rates[] = {"96000Hz", "88200Hz", "64000Hz", "48000Hz", "44100Hz", "32000Hz",
                                "24000Hz", "22050Hz", "16000Hz", "12000Hz", "11025Hz", "8000Hz"};
  if (text != nullptr && capacity > 0)
    std::snprintf(text, capacity, "%s", index >= 0 && index < 12 ? rates[index] : "unknow");
  return 0;
}

int getADIFFrame(const uint8_t* buffer, int size) {
  if (buffer == nullptr || !is_adif(buffer, size)) return -1;
  AdifBits b{buffer, size};
  b.skip(32);              // "ADIF"
  if (b.u(1)) b.skip(72);  // copyright id
  b.skip(2);               // original/copy, home
  const uint32_t bitstream_type = b.u(1);
  const uint32_t bitrate = b.u(23);
  // The field stores the count less one, so 0 means one element.
  const int elements = static_cast<int>(b.u(4)) + 1;
  for (int i = 0; i < elements && !b.bad(); ++i) {
    if (bitstream_type == 0) b.skip(20);  // buffer fullness
    skip_program_config_element(b);
  }
  // Running past size or a zero bitrate makes the header invalid.
  if (b.bad() || bitrate == 0) return -1;
  return 0;
}

int getADTSFrame(const uint8_t* buffer, int size, uint8_t* out, int out_capacity, int* frame_length,
                 int* frame_offset) {
  if (buffer == nullptr || frame_length == nullptr || frame_offset == nullptr) return -1;
  *frame_length = 0;
  // *frame_offset is set before every return, so the caller knows how many bytes were scanned
  // past.
  for (int i = 0;; ++i) {
    const uint8_t* p = buffer + i;
    const int left = size - i;
    *frame_offset = i;
    // Fewer than 7 bytes left cannot hold a header; the caller keeps them for the next read.
    if (left < kAdtsHeader) return -1;
    // 0xFF followed by a byte of 0xF0 or more: the 12 set sync bits.
    if (p[0] == 0xFF && p[1] > 0xEF) {
      // 13 bits: 2 from p[3], 8 from p[4], 3 from p[5]; e.g. 0, 0x20, 0x00 give 256.
      const int length = ((p[3] & 0x03) << 11) | (p[4] << 3) | (p[5] >> 5);
      // A length shorter than its own header is no frame (and would never move the walk on).
      const int header = (p[1] & 0x01) ? kAdtsHeader : kAdtsHeaderCrc;
      if (length < header) continue;
      *frame_length = length;
      // The frame runs past the buffer: its length is still reported.
      if (length > left) return 1;
      if (out == nullptr || length > out_capacity) return -2;
      std::memcpy(out, p, static_cast<size_t>(length));
      return 0;
    }
    if (is_adif(p, left)) {
      getADIFFrame(p, left);
      return 2;
    }
  }
}

int simplest_aac_parser(const char* path, const char* log_path) {
  FILE* in = path ? std::fopen(path, "rb") : nullptr;
  if (in == nullptr) {
    diag("Open file error");
    return -1;
  }
  FILE* log = log_path ? std::fopen(log_path, "wb+") : nullptr;
  if (log == nullptr) {
    std::fclose(in);
    diag("Open file error");
    return -1;
  }
  std::vector<uint8_t> frame(kAdtsMaxFrame + 1);
  std::vector<uint8_t> buf(kReadBuffer);
  std::printf("-----+- ADTS Frame Table -+------+\n");
  std::printf(" NUM | Profile | Frequency| Size |\n");
  std::printf("-----+---------+----------+------+\n");

  size_t held = 0;
  int count = 0;
  bool adif = false;
  for (;;) {
    const size_t n = std::fread(buf.data() + held, 1, buf.size() - held, in);
    if (n == 0) break;
    const int total = static_cast<int>(held + n);
    int pos = 0;
    for (;;) {
      int length = 0, offset = 0;
      const int rc = getADTSFrame(buf.data() + pos, total - pos, frame.data(),
                                  static_cast<int>(frame.size()), &length, &offset);
      if (rc == 0) {
        char profile[kTextBytes], rate[kTextBytes];
        // The profile index is the top two bits of byte 2, the sample rate index the four bits
        // below it.
        get_aac_profile(frame[2] >> 6, profile, sizeof profile);
        get_aac_samplerate((frame[2] >> 2) & 0x0F, rate, sizeof rate);
        std::fprintf(log, "%5d| %8s|  %8s| %5d\n", count, profile, rate, length);
        ++count;
        // Moves past the bytes skipped before the frame and the frame itself.
        pos += offset + length;
      } else if (rc == 2) {
        adif = true;
        break;
      } else if (rc == -2) {
        pos += offset + 1;  // cannot happen with a frame buffer of the largest length; step on
      } else {
        pos += offset;  // the rest waits for the next read
        break;
      }
    }
    if (adif) break;
    // What remains is an incomplete frame or a tail too short for a header, so most of the buffer
    // is free for the next fread.
    held = static_cast<size_t>(total - pos);
    std::memmove(buf.data(), buf.data() + pos, held);
  }
  if (adif) diag("ADIF file: its raw frames carry no headers to list");
  std::fclose(log);
  std::fclose(in);
  // ADIF input also returns 0, after the listing stops.
  return 0;
}
