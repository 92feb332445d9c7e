// The AAC file walker lists every ADTS frame of an ffmpeg-encoded file, across read blocks and
// past garbage, and never hangs or overruns on broken headers or ADIF files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unused/aac_file_walker.h"
#include "unit/http/bmff_test_support.h"
#include "unit/media/codec_test_support.h"

namespace {

// Owns a fresh /tmp directory and, when destroyed, removes only the paths registered through file
// or name, then the directory; an unregistered file left inside keeps rmdir from removing it.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/mv_aac_test_XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
  }
  ~TempDir() {
    for (const auto& f : files_) unlink(f.c_str());
    rmdir(path_.c_str());
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    files_.push_back(p);
    return p;
  }
  // Registers a path without creating it, for a file the code under test writes, such as the
  // walker's log.
  std::string name(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Frame lengths of an ADTS stream, read plainly.
std::vector<int> adts_lengths(const std::string& s) {
  std::vector<int> out;
  size_t at = 0;
  // Goes frame to frame from byte 0 and stops at the first position with fewer than 7 bytes left
  // or no 0xFF byte; it skips no garbage, so it only suits the clean encoder output.
  while (at + 7 <= s.size() && uint8_t(s[at]) == 0xFF) {
    // The 13-bit frame length: the two low bits of byte 3, all of byte 4 and the three high bits
    // of byte 5; 0, 1 and 2 give 8 + 2 = 10.
    const int len =
        ((uint8_t(s[at + 3]) & 3) << 11) | (uint8_t(s[at + 4]) << 3) | (uint8_t(s[at + 5]) >> 5);
    out.push_back(len);
    at += len;
  }
  return out;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

struct Walk {
  int result;
  std::vector<std::string> log;
  std::string out, err;
};

// Runs the walker with stdout and stderr captured, then reads its log back one entry per line.
Walk walk(TempDir& dir, const std::string& path) {
  const std::string log = dir.name("output_log.txt");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Walk w;
  w.result = simplest_aac_parser(path.c_str(), log.c_str());
  w.out = testing::internal::GetCapturedStdout();
  w.err = testing::internal::GetCapturedStderr();
  w.log = lines(bmff_test::read_file(log));
  return w;
}

std::string adts_clip() {
  // An empty clip tells callers to skip; the static keeps the encoded clip, so ffmpeg runs once
  // per process.
  if (!codec_test::ffmpeg_has_encoder("aac")) return {};
  static const std::string clip =
      codec_test::ffmpeg_outputs({{"-f lavfi -i sine=frequency=500:sample_rate=44100:duration=2",
                                   "-c:a aac -ac 2 -f adts"}})[0];
  return clip;
}

TEST(AacFileWalker, ListsEveryFrameOfAnEncodedFile) {
  const std::string clip = adts_clip();
  if (clip.empty()) GTEST_SKIP() << "ffmpeg with aac is needed";
  const std::vector<int> lengths = adts_lengths(clip);
  // Two seconds at 44100 Hz with 1024 samples per AAC frame is about 86 frames.
  ASSERT_GT(lengths.size(), 80u);
  TempDir dir;
  const Walk w = walk(dir, dir.file("a.aac", clip));
  ASSERT_EQ(0, w.result);
  // Standard output carries only the table header; the frame rows go to the log file.
  EXPECT_EQ(
      "-----+- ADTS Frame Table -+------+\n NUM | Profile | Frequency| Size |\n"
      "-----+---------+----------+------+\n",
      w.out);
  ASSERT_EQ(lengths.size(), w.log.size());
  for (size_t i = 0; i < lengths.size(); ++i) {
    char want[64];
    snprintf(want, sizeof want, "%5d| %8s|  %8s| %5d", int(i), "LC", "44100Hz", lengths[i]);
    EXPECT_EQ(want, w.log[i]) << i;
  }
}

TEST(AacFileWalker, FramesAcrossReadBlocksAndAfterGarbage) {
  const std::string clip = adts_clip();
  if (clip.empty()) GTEST_SKIP() << "ffmpeg with aac is needed";
  const size_t frames = adts_lengths(clip).size();
  // Over 1 MiB, so frames straddle the read buffer's end; a garbage run at the front and between
  // copies, and a sync word whose length field is 0 (no frame, must not stall the walk).
  std::string file(1000, 'g');
  size_t copies = 0;
  // The 1000 garbage bytes, then copies until the file holds at least 1048576 + 300000 = 1348576
  // bytes.
  while (file.size() < (1u << 20) + 300000) {
    file += clip;
    file += codec_test::bytes({0xFF, 0xF1, 0x50, 0x80, 0x00, 0x1F, 0xFC});
    ++copies;
  }
  file += clip.substr(0, 100);  // a last frame cut short: not listed
  TempDir dir;
  const Walk w = walk(dir, dir.file("big.aac", file));
  ASSERT_EQ(0, w.result);
  // Numbering runs on across copies, so the last index is frames × copies - 1; the two substr
  // calls drop the left padding of the 5-wide index.
  EXPECT_EQ(frames * copies, w.log.size());
  EXPECT_EQ(std::to_string(frames * copies - 1),
            w.log.back().substr(0, 5).substr(w.log.back().find_first_not_of(' ')));
}

// An ADIF header: "ADIF", no copyright id, VBR, one program config element with one stereo pair.
std::string adif_header(uint32_t bitrate) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // Appends the low n bits of v, high bit first; whenever a multiple of 8 bits has gone in, the
  // low byte of acc holds the last 8 and is emitted.
  auto put = [&](int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i) {
      acc = (acc << 1) | ((v >> i) & 1);
      if (++bits % 8 == 0) out.push_back(static_cast<char>(acc & 0xFF));
    }
  };
  for (char c : std::string("ADIF")) put(8, uint8_t(c));
  put(1, 0);  // copyright id present
  put(2, 0);  // original/copy, home
  put(1, 1);  // bitstream type: variable rate, no buffer fullness
  put(23, bitrate);
  put(4, 0);  // one program config element
  put(4, 0);  // element instance tag
  put(2, 1);  // object type LC
  put(4, 4);  // 44.1 kHz
  put(4, 1);  // front elements
  put(4, 0);
  put(4, 0);
  put(2, 0);
  put(3, 0);
  put(4, 0);
  put(1, 0);
  put(1, 0);
  put(1, 0);  // no mixdowns
  put(1, 1);
  put(4, 0);                   // one channel pair
  while (bits % 8) put(1, 0);  // byte alignment
  put(8, 3);                   // comment of three bytes
  for (char c : std::string("abc")) put(8, uint8_t(c));
  return out;
}

TEST(AacFileWalker, AdifFilesAreReportedNotWalked) {
  EXPECT_EQ(0, getADIFFrame(reinterpret_cast<const uint8_t*>(adif_header(128000).data()),
                            static_cast<int>(adif_header(128000).size())));
  // The same header with a zero bitrate is refused, where 128000 gives 0.
  const std::string zero = adif_header(0);
  EXPECT_EQ(-1, getADIFFrame(reinterpret_cast<const uint8_t*>(zero.data()),
                             static_cast<int>(zero.size())));
  const std::string good = adif_header(128000);
  // Each strict prefix, from 0 bytes up, must give -1; it is copied into an exactly sized vector,
  // so reading past n means reading past the buffer.
  for (size_t n = 0; n < good.size(); ++n) {  // every cut is refused, no read past it
    std::vector<uint8_t> exact(good.begin(), good.begin() + n);
    EXPECT_EQ(-1, getADIFFrame(exact.data(), static_cast<int>(n))) << n;
  }

  TempDir dir;
  // An ADIF file yields no frame rows and is named on stderr, yet the walk still returns 0.
  const Walk w = walk(dir, dir.file("a.adif", good + std::string(5000, '\x21')));
  EXPECT_EQ(0, w.result);
  EXPECT_TRUE(w.log.empty());
  EXPECT_NE(std::string::npos, w.err.find("ADIF")) << w.err;
}

TEST(AacFileWalker, FindingOneFrame) {
  const std::string frame =
      codec_test::bytes({0xFF, 0xF1, 0x50, 0x80, 0x01, 0x5F, 0xFC, 1, 2, 3});  // 10 bytes
  // As the cases expect: 0 a whole frame copied, 1 a frame cut short with its full length still
  // given, -1 no frame, -2 an out buffer smaller than the frame, 2 an ADIF mark; for no sync the
  // offset is 14 of 20, the first position with fewer than 7 bytes left.
  struct Case {
    const char* name;
    std::string bytes;
    int out_capacity;
    int result, length, offset;
  } cases[] = {
      {"frame", frame, 64, 0, 10, 0},
      {"after garbage", std::string("xy\0", 3) + frame, 64, 0, 10, 3},
      {"cut short", frame.substr(0, 8), 64, 1, 10, 0},
      {"fewer than 7 bytes", "abc\xFF\xF1", 64, -1, 0, 0},
      {"no sync at all", std::string(20, 'z'), 64, -1, 0, 14},
      {"out buffer too small", frame, 9, -2, 10, 0},
      {"ADIF", "..ADIF" + std::string(10, '\0'), 64, 2, 0, 2},
      {"length below the header",
       codec_test::bytes({0xFF, 0xF1, 0x50, 0x80, 0x00, 0xDF, 0xFC}) + frame, 64, 0, 10, 7},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in(c.bytes.begin(), c.bytes.end());
    std::vector<uint8_t> out(static_cast<size_t>(c.out_capacity));
    // Starting at -7 shows that length and offset are written on every result, even when both must
    // come back 0.
    int length = -7, offset = -7;
    EXPECT_EQ(c.result, getADTSFrame(in.data(), static_cast<int>(in.size()), out.data(),
                                     c.out_capacity, &length, &offset))
        << c.name;
    EXPECT_EQ(c.length, length) << c.name;
    EXPECT_EQ(c.offset, offset) << c.name;
    // Only finds of the whole 10-byte frame are compared, including the one after a sync whose
    // length is below the header.
    if (c.result == 0 && length == 10) {
      EXPECT_EQ(frame, std::string(out.begin(), out.begin() + length)) << c.name;
    }
  }
}

TEST(AacFileWalker, MissingFilesAndTexts) {
  TempDir dir;
  testing::internal::CaptureStderr();
  // A missing input, a log in a directory that does not exist and a null path each give -1, and
  // stderr names the open failure.
  EXPECT_EQ(-1, simplest_aac_parser((dir.name("none.aac")).c_str(), dir.name("log.txt").c_str()));
  EXPECT_EQ(-1, simplest_aac_parser(dir.file("x.aac", "x").c_str(), "/nonexistent-dir/log.txt"));
  EXPECT_EQ(-1, simplest_aac_parser(nullptr));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Open file error"));

  char text[16];
  const char* profiles[] = {"Main", "LC", "SSR", "unknow"};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(0, get_aac_profile(i, text, sizeof text));
    EXPECT_STREQ(profiles[i], text);
  }
  const char* rates[] = {"96000Hz", "88200Hz", "64000Hz", "48000Hz", "44100Hz",
                         "32000Hz", "24000Hz", "22050Hz", "16000Hz", "12000Hz",
                         "11025Hz", "8000Hz",  "unknow"};
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(0, get_aac_samplerate(i, text, sizeof text));
    EXPECT_STREQ(rates[i], text);
  }
  char small[4];
  get_aac_samplerate(0, small, sizeof small);
  EXPECT_STREQ("960", small);  // cut to the buffer, never past it
}

}  // namespace
