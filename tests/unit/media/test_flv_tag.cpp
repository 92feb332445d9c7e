// FLV tags on the wire: what the writer lays out is what the reader takes back, and a reader
// given a cut or lying tag says which, never reading past the bytes it was given.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "media/flv_tag.h"

// Named: the unit tests of a folder are built as one unit.
namespace flv_tag_test {

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A whole tag as the writer makes it: header, body, previous-tag size.
std::string written_tag(uint8_t type, const std::string& body, uint32_t timestamp) {
  char header[kFlvTagHeaderSize];
  if (!write_flv_tag_header(type, body.size(), timestamp, header)) return "";
  char prev[kFlvPrevTagSizeBytes];
  write_flv_prev_tag_size(body.size(), prev);
  return std::string(header, sizeof(header)) + body + std::string(prev, sizeof(prev));
}

TEST(FlvTag, FileHeader) {
  const struct {
    bool audio, video;
    std::string want;
  } rows[] = {
      {true, true, bytes({'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0})},
      {true, false, bytes({'F', 'L', 'V', 1, 4, 0, 0, 0, 9, 0, 0, 0, 0})},
      {false, true, bytes({'F', 'L', 'V', 1, 1, 0, 0, 0, 9, 0, 0, 0, 0})},
  };
  for (const auto& r : rows) {
    char h[kFlvFileHeaderSize];
    write_flv_file_header(flv_header_flags(r.audio, r.video), h);
    EXPECT_EQ(std::string(h, sizeof(h)), r.want) << r.audio << r.video;
  }
}

TEST(FlvTag, WrittenThenRead) {
  const std::string max_body(kFlvMaxTagBody, '\x5A');
  const struct {
    const char* name;
    uint8_t type;
    std::string body;
    uint32_t timestamp;
    std::string header;  // the 11 bytes written
    uint32_t read_timestamp;
  } rows[] = {
      {"audio", flv_tag::kAudio, bytes({0xAF, 1, 0x21}), 1000,
       bytes({8, 0, 0, 3, 0, 0x03, 0xE8, 0, 0, 0, 0}), 1000},
      // The 24 low bits first, the extension byte behind them.
      {"video past 24 bits of time", flv_tag::kVideo, bytes({0x17, 1, 0, 0, 0}), 0x12345678,
       bytes({9, 0, 0, 5, 0x34, 0x56, 0x78, 0x12, 0, 0, 0}), 0x12345678},
      {"script data is stamped 0", flv_tag::kScript, bytes({2, 0, 1, 'x'}), 5000,
       bytes({18, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0}), 0},
      {"empty body", flv_tag::kVideo, "", 40, bytes({9, 0, 0, 0, 0, 0, 40, 0, 0, 0, 0}), 40},
      {"the largest body", flv_tag::kVideo, max_body, 1,
       bytes({9, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0, 0, 0, 0}), 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string whole = written_tag(r.type, r.body, r.timestamp);
    ASSERT_EQ(whole.size(), kFlvTagHeaderSize + r.body.size() + kFlvPrevTagSizeBytes);
    EXPECT_EQ(whole.substr(0, kFlvTagHeaderSize), r.header);
    // A second tag behind it: the reader says where the first one ends.
    const std::string two = whole + written_tag(flv_tag::kAudio, "A", 7);
    const std::vector<uint8_t> data(two.begin(), two.end());
    FlvTag tag;
    ASSERT_EQ(read_flv_tag(data.data(), data.size(), tag), FlvTagRead::kOk);
    EXPECT_EQ(tag.type, r.type);
    EXPECT_EQ(tag.timestamp, r.read_timestamp);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tag.body), tag.size), r.body);
    ASSERT_EQ(tag.whole, whole.size());
    FlvTag next;
    ASSERT_EQ(read_flv_tag(data.data() + tag.whole, data.size() - tag.whole, next),
              FlvTagRead::kOk);
    EXPECT_EQ(next.timestamp, 7u);
  }
  char header[kFlvTagHeaderSize] = {};
  EXPECT_FALSE(write_flv_tag_header(flv_tag::kVideo, kFlvMaxTagBody + 1, 0, header))
      << "a body past the 24-bit size field";
}

TEST(FlvTag, ReaderRefusals) {
  const std::string good = written_tag(flv_tag::kVideo, bytes({0x27, 1, 0, 0, 0, 0x41}), 33);
  std::string lying_size = good;
  lying_size[3] = 0x7F;  // body size 127 in a tag of 6
  std::string lying_prev = good;
  lying_prev[lying_prev.size() - 1] ^= 1;
  const struct {
    const char* name;
    std::string data;
    FlvTagRead want;
  } rows[] = {
      {"nothing", "", FlvTagRead::kTruncated},
      {"a cut header", good.substr(0, kFlvTagHeaderSize - 1), FlvTagRead::kTruncated},
      {"a header alone", good.substr(0, kFlvTagHeaderSize), FlvTagRead::kPastEnd},
      {"a cut body", good.substr(0, kFlvTagHeaderSize + 3), FlvTagRead::kPastEnd},
      {"a body size past the end", lying_size, FlvTagRead::kPastEnd},
      {"the previous-tag size missing", good.substr(0, good.size() - 4), FlvTagRead::kTruncated},
      {"the previous-tag size cut", good.substr(0, good.size() - 1), FlvTagRead::kTruncated},
      {"a previous-tag size that disagrees", lying_prev, FlvTagRead::kBadPrevSize},
      {"tag type 7", bytes({7}) + good.substr(1), FlvTagRead::kBadType},
      {"the filter bit (encrypted audio)", bytes({0x28}) + good.substr(1), FlvTagRead::kBadType},
      {"a reserved bit", bytes({0x89}) + good.substr(1), FlvTagRead::kBadType},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Exactly the given bytes on the heap: a read past them is a sanitizer's error.
    const std::vector<uint8_t> data(r.data.begin(), r.data.end());
    FlvTag tag;
    EXPECT_EQ(read_flv_tag(data.data(), data.size(), tag), r.want);
    EXPECT_EQ(tag.body, nullptr);
    EXPECT_EQ(tag.whole, 0u);
  }
}

}  // namespace flv_tag_test
