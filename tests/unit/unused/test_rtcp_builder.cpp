// RTCP packets built from name/value lists parse as RFC 3550 says, field by field, and every list
// the builder cannot turn into a valid packet is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "unused/rtcp_builder.h"

using namespace Brennavoltique;

namespace {

// ---- a small RFC 3550 reader, independent of the builder -------------------------------------

uint32_t rd32(const uint8_t* p) {
  // The first byte is widened to uint32_t before the 24-bit shift, so a top bit of 1 does not
  // overflow the int that the byte would otherwise be promoted to.
  return (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}

// One report block as a flat record: fraction holds the single byte 4 and lost the 24-bit count
// from bytes 5 to 7.
struct ReportBlock {
  uint32_t ssrc, fraction, lost, last_seq, jitter, lsr, dlsr;
};
// An SDES chunk: its source and its items as (type, text) pairs in wire order.
struct SdesChunk {
  uint32_t ssrc;
  std::vector<std::pair<int, std::string>> items;
};
// ok is set only after every check passes; otherwise error names the first check that failed, and
// the header fields read before it stay filled.
struct Parsed {
  bool ok = false;
  std::string error;
  int version = 0, padding = 0, count = 0, pt = 0, length = 0;
  uint32_t ssrc = 0, ntp_sec = 0, ntp_frac = 0, rtp_ts = 0, packets = 0, octets = 0;
  std::vector<ReportBlock> blocks;
  std::vector<SdesChunk> chunks;
  std::vector<uint32_t> bye;
};

// Parses one RTCP packet of exactly n bytes, accepting only SR (200), RR (201), SDES (202) and BYE
// (203), and requires the length word, the count and the body to agree with n, so a byte too many
// or too few fails.
Parsed parse(const uint8_t* p, int n) {
  Parsed r;
  // Returns a copy of r with the error set, so each failing check ends the parse with a single
  // return.
  auto fail = [&](const char* e) {
    r.error = e;
    return r;
  };
  if (n < 4 || n % 4) return fail("size");
  r.version = p[0] >> 6;
  r.padding = (p[0] >> 5) & 1;
  r.count = p[0] & 0x1F;
  r.pt = p[1];
  r.length = (p[2] << 8) | p[3];
  if (r.version != 2) return fail("version");
  // The length field is the size in 32-bit words minus one: a 32-byte packet carries 7.
  if ((r.length + 1) * 4 != n) return fail("length word");
  int at = 4;
  if (r.pt == 200 || r.pt == 201) {
    r.ssrc = rd32(p + 4);
    at = 8;
    if (r.pt == 200) {
      // A sender report has 20 bytes of sender info after the SSRC, so its blocks start at offset
      // 28.
      if (n < 28) return fail("sender info");
      r.ntp_sec = rd32(p + 8);
      r.ntp_frac = rd32(p + 12);
      r.rtp_ts = rd32(p + 16);
      r.packets = rd32(p + 20);
      r.octets = rd32(p + 24);
      at = 28;
    }
    // Each block is 24 bytes; with a count of 0 the packet must end right after the SSRC or the
    // sender info.
    if (n - at != r.count * 24) return fail("report blocks");
    for (int i = 0; i < r.count; ++i, at += 24) {
      const uint8_t* b = p + at;
      r.blocks.push_back({rd32(b), b[4], uint32_t((b[5] << 16) | (b[6] << 8) | b[7]), rd32(b + 8),
                          rd32(b + 12), rd32(b + 16), rd32(b + 20)});
    }
  } else if (r.pt == 202) {
    for (int i = 0; i < r.count; ++i) {
      if (at + 4 > n) return fail("chunk");
      SdesChunk c{rd32(p + at), {}};
      at += 4;
      // Items are a type byte, a length byte and the text; a zero type byte ends the chunk.
      for (;;) {
        if (at >= n) return fail("chunk end");
        const int type = p[at];
        if (type == 0) break;
        // Both the length byte and the whole text it announces must lie inside the packet.
        if (at + 2 > n || at + 2 + p[at + 1] > n) return fail("item");
        c.items.emplace_back(type,
                             std::string(reinterpret_cast<const char*>(p + at + 2), p[at + 1]));
        at += 2 + p[at + 1];
      }
      // For a null byte at offset 11 the chunk ends at 12; for one at offset 12 it ends at 16,
      // since the null byte then needs a word of its own.
      at = (at + 4) & ~3;  // the null item and padding to the next word
      r.chunks.push_back(c);
    }
    if (at != n) return fail("trailing bytes");
  } else if (r.pt == 203) {
    // A BYE is read here as the SSRC list only, one word per counted source, with no reason text.
    if (n - 4 != r.count * 4) return fail("bye");
    for (int i = 0; i < r.count; ++i) r.bye.push_back(rd32(p + 4 + 4 * i));
  } else {
    return fail("type");
  }
  r.ok = true;
  return r;
}

// ---- building item lists ----------------------------------------------------------------------

struct Node {
  // Each node becomes one rtcp_item made from these three fields; children turn into that item's
  // child list.
  const char* name;
  uint64_t number;
  const char* text;
  std::vector<Node> children;
};

// Appends through a pointer to the last next link, so the list keeps the nodes' order without a
// reversal, and recurses for each node's children; an empty vector gives null.
rtcp_item* make_list(const std::vector<Node>& nodes) {
  rtcp_item* head = nullptr;
  rtcp_item** tail = &head;
  for (const Node& n : nodes) {
    rtcp_item* item = rtcp_new_item(n.name, n.number, n.text);
    item->children = make_list(n.children);
    *tail = item;
    tail = &item->next;
  }
  return head;
}

// The builder's return value, the bytes it wrote when that value is positive, and what it printed
// to stderr.
struct Built {
  int result;
  std::vector<uint8_t> bytes;
  std::string printed;
};

Built build(const std::vector<Node>& nodes, size_t capacity = 1500) {
  rtcp_item* list = make_list(nodes);
  // One guard byte past the capacity, set to 0xAB, shows any write beyond what the builder was
  // told it may use.
  std::vector<uint8_t> buf(capacity + 1, 0xAB);
  testing::internal::CaptureStderr();
  Built b;
  b.result = rtcp_build_packet(list, buf.data(), capacity);
  b.printed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0xAB, buf[capacity]) << "wrote past the buffer";
  // Only a positive result is a packet length; 0 and -1 leave bytes empty.
  if (b.result > 0) b.bytes.assign(buf.begin(), buf.begin() + b.result);
  rtcp_free_items(list);
  return b;
}

// A report-block group: an unnamed node whose children are the seven block fields, with jitter,
// lsr and dlsr fixed at 7, 8 and 9.
Node block(uint32_t ssrc, uint32_t fraction, uint32_t lost, uint32_t seq) {
  return {nullptr,
          0,
          nullptr,
          {{"ssrc", ssrc, nullptr, {}},
           {"fraction", fraction, nullptr, {}},
           {"lost", lost, nullptr, {}},
           {"last_seq", seq, nullptr, {}},
           {"jit", 7, nullptr, {}},
           {"lsr", 8, nullptr, {}},
           {"dlsr", 9, nullptr, {}}}};
}

TEST(RtcpBuilder, ReceiverReportWithOneBlock) {
  const Built b = build({{"RR", 0, nullptr, {}},
                         {"ssrc", 0x11223344, nullptr, {}},
                         block(0xAABBCCDD, 25, 0x123456, 70000)});
  // Header 4 + SSRC 4 + one 24-byte block = 32 bytes, so the length word is 32 / 4 - 1 = 7.
  ASSERT_EQ(32, b.result);
  const Parsed p = parse(b.bytes.data(), b.result);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(201, p.pt);
  EXPECT_EQ(1, p.count);
  EXPECT_EQ(7, p.length);
  EXPECT_EQ(0, p.padding);
  EXPECT_EQ(0x11223344u, p.ssrc);
  ASSERT_EQ(1u, p.blocks.size());
  const ReportBlock& r = p.blocks[0];
  EXPECT_EQ(0xAABBCCDDu, r.ssrc);
  EXPECT_EQ(25u, r.fraction);  // the given fraction, not 0
  EXPECT_EQ(0x123456u, r.lost);
  // 70000 does not fit in 16 bits, so it shows the sequence field is written as a full word.
  EXPECT_EQ(70000u, r.last_seq);
  EXPECT_EQ(7u, r.jitter);
  EXPECT_EQ(8u, r.lsr);
  EXPECT_EQ(9u, r.dlsr);
}

TEST(RtcpBuilder, SenderReportCarriesTheWallClock) {
  // The same clock the builder reads: time() follows a coarse clock that may trail it by a tick,
  // so near a second boundary it would put `after` a second early.
  auto wall = [] {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Adding kNtpUnixOffset puts the bound in the same seconds as the packet's NTP field.
    return static_cast<uint32_t>(now.tv_sec) + kNtpUnixOffset;
  };
  const uint32_t before = wall();
  const Built b = build({{"SR", 0, nullptr, {}},
                         {"ssrc", 5, nullptr, {}},
                         {"ts", 90000, nullptr, {}},
                         {"psent", 10, nullptr, {}},
                         {"osent", 12345, nullptr, {}},
                         block(1, 0, 0, 0),
                         block(2, 0, 0, 0)});
  // 28 bytes of header, SSRC and sender info plus two 24-byte blocks; the length word is 76 / 4 -
  // 1 = 18.
  ASSERT_EQ(28 + 48, b.result);
  const Parsed p = parse(b.bytes.data(), b.result);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(200, p.pt);
  EXPECT_EQ(2, p.count);
  EXPECT_EQ(18, p.length);
  EXPECT_EQ(5u, p.ssrc);
  // Reading the clock again after the build brackets the builder's own reading between before and
  // after.
  const uint32_t after = wall();
  EXPECT_GE(p.ntp_sec, before);
  EXPECT_LE(p.ntp_sec, after);
  EXPECT_EQ(90000u, p.rtp_ts);
  EXPECT_EQ(10u, p.packets);
  EXPECT_EQ(12345u, p.octets);
  EXPECT_EQ(2u, p.blocks[1].ssrc);

  // An ntp item replaces the clock reading; with no blocks the SR is still its full 28 bytes.
  const Built fixed = build({{"SR", 0, nullptr, {}}, {"ntp", 77, nullptr, {}}});
  ASSERT_EQ(28, fixed.result);
  EXPECT_EQ(77u, parse(fixed.bytes.data(), fixed.result).ntp_sec);
}

TEST(RtcpBuilder, SourceDescriptionChunksArePaddedToWords) {
  // 4 + 2 + 5 + one null byte = 12: already a word boundary.
  const Built one =
      build({{"SDES", 0, nullptr, {}},
             {nullptr, 0, nullptr, {{"src", 0x01020304, nullptr, {}}, {"cname", 0, "a@b.c", {}}}}});
  // The 12-byte chunk plus the 4-byte header gives 16 bytes and a length word of 3.
  ASSERT_EQ(16, one.result);
  Parsed p = parse(one.bytes.data(), one.result);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(202, p.pt);
  EXPECT_EQ(1, p.count);
  EXPECT_EQ(3, p.length);
  ASSERT_EQ(1u, p.chunks.size());
  EXPECT_EQ(0x01020304u, p.chunks[0].ssrc);
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "a@b.c"}}), p.chunks[0].items);

  // Two chunks, several items, padding of each chunk.
  const Built two =
      build({{"SDES", 0, nullptr, {}},
             {nullptr,
              0,
              nullptr,
              {{"src", 1, nullptr, {}}, {"cname", 0, "host", {}}, {"tool", 0, "mv", {}}}},
             {nullptr,
              0,
              nullptr,
              {{"src", 2, nullptr, {}}, {"note", 0, "", {}}, {"priv", 0, "xy", {}}}}});
  ASSERT_GT(two.result, 0);
  p = parse(two.bytes.data(), two.result);
  ASSERT_TRUE(p.ok) << p.error;
  ASSERT_EQ(2u, p.chunks.size());
  // cname and tool become item types 1 and 6, note and priv 7 and 8, as RFC 3550 numbers them; src
  // gives the chunk's SSRC rather than an item.
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{1, "host"}, {6, "mv"}}), p.chunks[0].items);
  // An empty note text still yields an item, of length zero.
  EXPECT_EQ((std::vector<std::pair<int, std::string>>{{7, ""}, {8, "xy"}}), p.chunks[1].items);
}

TEST(RtcpBuilder, GoodbyeListsOneSourcePerGroup) {
  const Built b = build({{"BYE", 0, nullptr, {}},
                         {nullptr, 0, nullptr, {{"ssrc", 9, nullptr, {}}}},
                         {nullptr, 0, nullptr, {{"ssrc", 10, nullptr, {}}}}});
  // Header plus one word for each of the two groups: 4 + 2 × 4 = 12.
  ASSERT_EQ(12, b.result);
  const Parsed p = parse(b.bytes.data(), b.result);
  ASSERT_TRUE(p.ok) << p.error;
  EXPECT_EQ(203, p.pt);
  EXPECT_EQ((std::vector<uint32_t>{9, 10}), p.bye);
}

// count, len and p go into the header as given, even though they disagree with the 8-byte packet
// actually built.
TEST(RtcpBuilder, HeaderOverridesAreTakenAsGiven) {
  const Built b = build({{"count", 3, nullptr, {}},
                         {"len", 40, nullptr, {}},
                         {"p", 1, nullptr, {}},
                         {"RR", 0, nullptr, {}}});
  // An RR with no ssrc item and no blocks still gets its header and SSRC word.
  ASSERT_EQ(8, b.result);
  // Version 2 in the top bits (0x80), the padding bit (0x20) and the count 3 in the low five bits.
  EXPECT_EQ(0x80 | 0x20 | 3, b.bytes[0]);
  EXPECT_EQ(201, b.bytes[1]);
  EXPECT_EQ(40, (b.bytes[2] << 8) | b.bytes[3]);
}

// Each case pairs a list with the builder's result and part of what it prints: 0 when the list
// names no packet type that is built, -1 for a list that is rejected.
TEST(RtcpBuilder, ListsWithoutAValidPacketAreRefused) {
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    int result;
    const char* printed;
  };
  std::vector<Node> many_blocks = {{"RR", 0, nullptr, {}}};
  // RR plus 32 block groups: one more than the five-bit count field can hold.
  for (int i = 0; i < 32; ++i) many_blocks.push_back(block(i, 0, 0, 0));
  // 256 bytes is one more than an SDES item's one-byte length can state.
  const std::string long_text(256, 'x');
  std::vector<Case> cases = {
      {"no packet type", {{"ssrc", 1, nullptr, {}}}, 0, "No RTCP payload type"},
      {"empty list", {}, 0, "No RTCP payload type"},
      {"APP is not built", {{"APP", 0, nullptr, {}}}, 0, ""},
      {"unknown name",
       {{"RR", 0, nullptr, {}}, {"bogus", 1, nullptr, {}}},
       -1,
       "Invalid RTCP type bogus"},
      {"sender field in RR",
       {{"RR", 0, nullptr, {}}, {"psent", 1, nullptr, {}}},
       -1,
       "Invalid RTCP type psent"},
      {"two packet types",
       {{"RR", 0, nullptr, {}}, {"SDES", 0, nullptr, {}}},
       -1,
       "Invalid RTCP type SDES"},
      {"unknown block field",
       {{"RR", 0, nullptr, {}}, {nullptr, 0, nullptr, {{"loss", 1, nullptr, {}}}}},
       -1,
       "Invalid RTCP RR type loss"},
      {"32 report blocks", many_blocks, -1, "groups"},
      {"count over 5 bits",
       {{"RR", 0, nullptr, {}}, {"count", 32, nullptr, {}}},
       -1,
       "Invalid RTCP type count"},
      {"unknown SDES item",
       {{"SDES", 0, nullptr, {}}, {nullptr, 0, nullptr, {{"mail", 0, "x", {}}}}},
       -1,
       "Invalid RTCP type mail"},
      {"END item inside a chunk",
       {{"SDES", 0, nullptr, {}}, {nullptr, 0, nullptr, {{"end", 0, "x", {}}}}},
       -1,
       "Invalid RTCP type end"},
      {"SDES text over 255 bytes",
       {{"SDES", 0, nullptr, {}}, {nullptr, 0, nullptr, {{"cname", 0, long_text.c_str(), {}}}}},
       -1,
       "over 255"},
      {"BYE group without ssrc name",
       {{"BYE", 0, nullptr, {}}, {nullptr, 0, nullptr, {{"src", 1, nullptr, {}}}}},
       -1,
       "Invalid RTCP type src"},
  };
  for (const Case& c : cases) {
    const Built b = build(c.nodes);
    EXPECT_EQ(c.result, b.result) << c.name;
    // Finding an empty string always succeeds, so the cases with "" check only the result.
    EXPECT_NE(std::string::npos, b.printed.find(c.printed)) << c.name << ": " << b.printed;
  }
}

TEST(RtcpBuilder, NeverWritesPastTheBuffer) {
  // An SR with two blocks: 28 + 2 × 24 = 76 bytes.
  const std::vector<Node> nodes = {{"SR", 0, nullptr, {}}, block(1, 2, 3, 4), block(5, 6, 7, 8)};
  const int whole = build(nodes).result;
  ASSERT_EQ(76, whole);
  // Every capacity below the full size must fail with -1, and through build's guard byte must
  // leave the byte past that capacity untouched.
  for (size_t cap = 0; cap < size_t(whole); ++cap) EXPECT_EQ(-1, build(nodes, cap).result) << cap;
  // The exact size is enough; the builder needs no slack.
  EXPECT_EQ(whole, build(nodes, whole).result);
  const std::vector<Node> sdes = {{"SDES", 0, nullptr, {}},
                                  {nullptr, 0, nullptr, {{"cname", 0, "abcdef", {}}}}};
  // The same check for a packet whose size comes from text length and padding.
  const int sdes_whole = build(sdes).result;
  for (size_t cap = 0; cap < size_t(sdes_whole); ++cap)
    EXPECT_EQ(-1, build(sdes, cap).result) << cap;
}

TEST(RtcpBuilder, NtpFraction) {
  // 500000 µs is half a second, so the fraction lies near 2^31 = 2147483648; the expected value is
  // 727 above it, inside the tolerance below.
  EXPECT_EQ(2147484375u, usec2ntp(500000));
  EXPECT_EQ(0u, usec2ntp(0));
  // Within one microsecond of the exact value over the whole second.
  for (uint32_t us = 0; us < 1000000; us += 997) {
    // The exact fraction is us × 2^32 / 10^6; one microsecond is about 4295 of its units, since
    // 2^32 / 10^6 ≈ 4294.97.
    const int64_t exact = (int64_t(us) << 32) / 1000000;
    const int64_t diff = int64_t(usec2ntp(us)) - exact;
    EXPECT_LT(diff < 0 ? -diff : diff, 4295) << us;
  }
}

TEST(RtcpBuilder, FreeingLongAndNestedLists) {
  // A long list and a deep nesting are freed without recursion (the sanitizer build checks leaks).
  rtcp_item* head = nullptr;
  // Built by prepending, giving 200000 items linked through next.
  for (int i = 0; i < 200000; ++i) {
    rtcp_item* item = rtcp_new_item("ssrc", i, "t");
    item->next = head;
    head = item;
  }
  rtcp_item* deep = rtcp_new_item(nullptr, 0, nullptr);
  rtcp_item* cur = deep;
  // A chain 200000 levels deep through children only, hung under the list's first item so one call
  // frees both shapes.
  for (int i = 0; i < 200000; ++i) {
    cur->children = rtcp_new_item(nullptr, 0, nullptr);
    cur = cur->children;
  }
  head->children = deep;
  rtcp_free_items(head);
  // A null list is passed too, and the call must simply return.
  rtcp_free_items(nullptr);
}

}  // namespace
