// The chunk-stream reader: hand-written streams parsed whole, byte by byte and in random pieces
// must give the same messages; the per-connection limits; and random or damaged input.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "rtmp/chunk_header.h"
#include "unit/rtmp/engine_test_util.h"

using namespace enginetest;

namespace {

struct ParseCase {
  const char* name;
  std::string input;
  std::vector<Got> want;
};

std::vector<ParseCase> parse_cases() {
  std::vector<ParseCase> cases;
  {
    // Format 0, one chunk, 1-byte basic header.
    ParseCase c{"format0",
                bytes({0x03}) + be24(100) + be24(5) + bytes({0x14}) + le32(0) + "hello",
                {{3, 20, 0, 100, "hello"}}};
    cases.push_back(c);
  }
  {
    // 300 bytes at chunk size 128: formats 0, 3, 3, one message.
    const std::string body = pattern(300);
    ParseCase c{"continuations",
                bytes({0x04}) + be24(0) + be24(300) + bytes({0x09}) + le32(1) +
                    body.substr(0, 128) + bytes({0xC4}) + body.substr(128, 128) + bytes({0xC4}) +
                    body.substr(256),
                {{4, 9, 1, 0, body}}};
    cases.push_back(c);
  }
  {
    // Format 1 adds its delta, format 2 adds another, and a format-3 chunk that starts a message
    // repeats the last delta (as ffmpeg and OBS send steady audio).
    ParseCase c{"deltas",
                bytes({0x06}) + be24(1000) + be24(2) + bytes({0x08}) + le32(1) + "ab" +
                    bytes({0x46}) + be24(40) + be24(2) + bytes({0x08}) + "cd" + bytes({0x86}) +
                    be24(20) + "ef" + bytes({0xC6}) + "gh",
                {{6, 8, 1, 1000, "ab"},
                 {6, 8, 1, 1040, "cd"},
                 {6, 8, 1, 1060, "ef"},
                 {6, 8, 1, 1080, "gh"}}};
    cases.push_back(c);
  }
  {
    // Two- and three-byte basic headers, continuation included.
    const std::string body = pattern(130, 1);
    ParseCase c{"long basic headers",
                bytes({0x00, 0x05}) + be24(7) + be24(130) + bytes({0x09}) + le32(1) +
                    body.substr(0, 128) + bytes({0xC0, 0x05}) + body.substr(128) +
                    bytes({0x01, 0x05, 0x01}) + be24(9) + be24(1) + bytes({0x08}) + le32(1) + "z",
                {{69, 9, 1, 7, body}, {325, 8, 1, 9, "z"}}};
    cases.push_back(c);
  }
  {
    // Extended timestamps: after format 0, after the format-3 continuation of such a message,
    // and a format-3 chunk that starts the next message (delta = the extended value).
    const std::string body = pattern(130, 2);
    const std::string ext = be32(0x01000000);
    ParseCase c{
        "extended timestamps",
        bytes({0x03}) + be24(0xFFFFFF) + be24(3) + bytes({0x12}) + le32(0) + be32(65536) + "xyz" +
            bytes({0x04}) + be24(0xFFFFFF) + be24(130) + bytes({0x09}) + le32(1) + ext +
            body.substr(0, 128) + bytes({0xC4}) + ext + body.substr(128) + bytes({0xC4}) + ext +
            body.substr(0, 128) + bytes({0xC4}) + ext + body.substr(128),
        {{3, 18, 0, 65536, "xyz"}, {4, 9, 1, 0x01000000, body}, {4, 9, 1, 0x02000000, body}}};
    cases.push_back(c);
  }
  {
    // A small message completes between the chunks of a larger one on another chunk stream.
    const std::string big = pattern(200, 3);
    ParseCase c{"interleaved",
                bytes({0x04}) + be24(5) + be24(200) + bytes({0x09}) + le32(1) + big.substr(0, 128) +
                    bytes({0x06}) + be24(6) + be24(5) + bytes({0x08}) + le32(1) + "audio" +
                    bytes({0xC4}) + big.substr(128),
                {{6, 8, 1, 6, "audio"}, {4, 9, 1, 5, big}}};
    cases.push_back(c);
  }
  {
    // More chunk streams at once than the reader keeps at hand: five messages' first chunks, then
    // their continuations in the other order; each continuation finds its own message.
    std::string input;
    std::vector<Got> want;
    for (int cs = 3; cs <= 7; ++cs)
      input += bytes({static_cast<uint8_t>(cs)}) + be24(uint32_t(cs) * 10) + be24(200) +
               bytes({0x09}) + le32(1) + pattern(200, cs).substr(0, 128);
    for (int cs = 7; cs >= 3; --cs) {
      input += bytes({static_cast<uint8_t>(0xC0 | cs)}) + pattern(200, cs).substr(128);
      want.push_back({unsigned(cs), 9, 1, uint64_t(cs) * 10, pattern(200, cs)});
    }
    cases.push_back(ParseCase{"five chunk streams interleaved", input, want});
  }
  {
    // The peer's Set Chunk Size applies from the next chunk on.
    const std::string body = pattern(3000, 4);
    ParseCase c{"set chunk size",
                bytes({0x02}) + be24(0) + be24(4) + bytes({0x01}) + le32(0) + be32(4096) +
                    bytes({0x04}) + be24(0) + be24(3000) + bytes({0x09}) + le32(1) + body,
                {{2, 1, 0, 0, be32(4096)}, {4, 9, 1, 0, body}}};
    cases.push_back(c);
  }
  return cases;
}

std::vector<Got> parse_in_pieces(const std::string& input, const std::vector<size_t>& cuts) {
  RecordingParser p;
  size_t pos = 0;
  for (size_t cut : cuts) {
    p.feed(input.substr(pos, cut - pos));
    pos = cut;
  }
  p.feed(input.substr(pos));
  return p.got;
}

}  // namespace

TEST(ChunkReader, SameMessagesWhateverTheReadSplits) {
  nettest::st_env();
  std::mt19937 rng(7);
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_in_pieces(c.input, {}), c.want);
    std::vector<size_t> every;
    for (size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    EXPECT_EQ(parse_in_pieces(c.input, every), c.want);
    for (int round = 0; round < 20; ++round) {
      std::vector<size_t> cuts;
      for (size_t i = 1; i < c.input.size(); ++i) {
        if (rng() % 17 == 0) cuts.push_back(i);
      }
      EXPECT_EQ(parse_in_pieces(c.input, cuts), c.want);
    }
  }
}

// A turn on the only thread takes a bounded number of messages: the parser stops after them with
// the rest left in the buffer, and parsing on in later turns gives the same messages. Audio and
// video weigh an eighth of a message each: a publisher's stream of some seventy a second would
// otherwise need a turn every 110 ms, which a scarce core shared with busy connections does not
// give.
TEST(ChunkReader, TurnsTakeAtMostTheirShareOfMessages) {
  nettest::st_env();
  // A publisher's stream: 100 audio messages (format 3 starts each after the first), then ten
  // data messages.
  std::string stream = bytes({0x06}) + be24(0) + be24(1) + bytes({0x08}) + le32(1) + "a";
  for (int i = 1; i < 100; ++i) stream += bytes({0xC6}) + "a";
  stream += bytes({0x03}) + be24(0) + be24(1) + bytes({0x12}) + le32(1) + "d";
  for (int i = 1; i < 10; ++i) stream += bytes({0xC3}) + "d";
  std::vector<Got> want;
  for (int i = 0; i < 100; ++i) want.push_back({6, 8, 1, 0, "a"});
  for (int i = 0; i < 10; ++i) want.push_back({3, 18, 1, 0, "d"});
  std::vector<ParseCase> cases = parse_cases();
  cases.push_back({"a publisher's audio, then data", stream, want});
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t share : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(share);
      RecordingParser p;
      ASSERT_GE(p.recv_ring.writeRingbuffer(c.input.data(), c.input.size()), 0);
      size_t turns = 0;
      size_t media = 0;  // audio and video not counted yet, across turns
      for (;;) {
        const size_t before = p.got.size();
        size_t handled = SIZE_MAX;
        const int rc = p.parse_message(share, &handled);
        ++turns;
        size_t weight = 0;
        for (size_t i = before; i < p.got.size(); ++i) {
          const bool av = p.got[i].type == 8 || p.got[i].type == 9;
          if (av && ++media < RTMPParse::kMediaPerMessage) continue;
          if (av) media = 0;
          ++weight;
        }
        EXPECT_LE(weight, share);
        // What the owner counts toward its turn across its reads.
        EXPECT_EQ(weight, handled);
        if (rc != RTMPParse::kMoreMessages) break;
        EXPECT_EQ(weight, share);
        ASSERT_LE(turns, c.want.size() + 1);
      }
      EXPECT_EQ(p.got, c.want);
      // Eight whole messages a turn: 64 audio messages, then 36 and four data messages, then
      // the rest.
      if (share == 8 && c.input == stream) {
        EXPECT_EQ(3u, turns);
      }
    }
  }
}

TEST(ChunkReader, IncompleteInputWaitsWithoutConsuming) {
  nettest::st_env();
  for (const ParseCase& c : parse_cases()) {
    SCOPED_TRACE(c.name);
    RecordingParser p;
    p.feed(c.input.substr(0, c.input.size() - 1));
    EXPECT_LT(p.got.size(), c.want.size());
    p.feed(c.input.substr(c.input.size() - 1));
    EXPECT_EQ(p.got, c.want);
  }
}

TEST(ChunkReader, BasicHeaderCodec) {
  struct Row {
    std::string in;
    uint8_t fmt;
    int cs;
    size_t len;
  } rows[] = {
      {bytes({0x03}), 0, 3, 1},
      {bytes({0xC6}), 3, 6, 1},
      {bytes({0x00, 0x05}), 0, 69, 2},
      {bytes({0x41, 0x05, 0x01}), 1, 325, 3},
      {bytes({0x01, 0xFF, 0xFF}), 0, 65599, 3},
  };
  for (const Row& r : rows) {
    rtmp_base_hdr h;
    const auto* p = reinterpret_cast<const uint8_t*>(r.in.data());
    ASSERT_EQ(rtmp_parse_base_header(p, r.in.size(), h), r.len);
    EXPECT_EQ(h.fmt, r.fmt);
    EXPECT_EQ(h.cs_id, r.cs);
    EXPECT_EQ(rtmp_parse_base_header(p, r.len - 1, h), 0u) << "incomplete header";
    uint8_t out[3];
    ASSERT_EQ(rtmp_write_base_header(out, r.fmt, r.cs), r.len);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), r.len), r.in);
  }
}

TEST(ChunkReader, ChunkSizeBounds) {
  nettest::st_env();
  RecordingParser p;
  struct Row {
    uint32_t size;
    bool ok;
  } rows[] = {
      {0, false}, {1, true}, {0x7FFFFFFF, true}, {0x80000000u, false}, {0xFFFFFFFFu, false}};
  for (const Row& r : rows) {
    EXPECT_EQ(p.set_in_chunk_size(r.size), r.ok) << r.size;
    EXPECT_EQ(p.set_out_chunk_size(r.size), r.ok) << r.size;
  }
  EXPECT_EQ(p.in_chunk_size, 0x7FFFFFFFu) << "a refused size changes nothing";
  // A peer asking for chunk size 0 is a protocol fault.
  RecordingParser q;
  EXPECT_THROW(q.feed(bytes({0x02}) + be24(0) + be24(4) + bytes({0x01}) + le32(0) + be32(0)),
               std::runtime_error);
}

TEST(ChunkWriter, OwnMessagesUseTheOutgoingChunkSizeAndParseBack) {
  nettest::st_env();
  struct Row {
    uint32_t chunk;
    uint64_t ts;
    size_t wire;
  } rows[] = {
      {128, 0, 1 + 11 + 128 + 1 + 128 + 1 + 44},
      {4096, 0, 12 + 300},
      // Extended timestamp: 4 more bytes after the header and after every continuation.
      {128, 0x01000000, 1 + 11 + 4 + 128 + 1 + 4 + 128 + 1 + 4 + 44},
  };
  const std::string payload = pattern(300, 5);
  for (const Row& r : rows) {
    RecordingParser writer;
    ASSERT_TRUE(writer.set_out_chunk_size(r.chunk));
    writer.put_rtmp(20, 0, payload, r.ts, 3);
    ASSERT_EQ(writer.send_queue.size(), 1u);
    const std::string wire = writer.send_queue.front()->prebuilt_chunks;
    EXPECT_EQ(wire.size(), r.wire);
    RecordingParser reader;
    ASSERT_TRUE(reader.set_in_chunk_size(r.chunk));
    reader.feed(wire);
    ASSERT_EQ(reader.got.size(), 1u);
    EXPECT_EQ(reader.got[0], (Got{3, 20, 0, r.ts, payload}));
  }
}

TEST(ChunkReader, LimitsEndTheConnection) {
  nettest::st_env();
  // Formats 2 and 3 need an earlier header on their chunk stream.
  for (int first : {0x85, 0xC5}) {
    RecordingParser p;
    EXPECT_THROW(p.feed(bytes({first}) + be24(0) + "xyz"), std::runtime_error);
  }
  // 64 chunk streams may hold a partial message each; the 65th is refused.
  {
    RecordingParser p;
    uint8_t hdr[kRtmpMaxChunkHeader];
    for (int cs = 3; cs < 3 + 64; ++cs) {
      const size_t n = rtmp_write_chunk_header(hdr, 0, cs, 0, 200, 9, 1);
      p.feed(std::string(reinterpret_cast<char*>(hdr), n) + pattern(128));
    }
    EXPECT_EQ(p.partial_streams(), 64u);
    const size_t n = rtmp_write_chunk_header(hdr, 0, 3 + 64, 0, 200, 9, 1);
    EXPECT_THROW(p.feed(std::string(reinterpret_cast<char*>(hdr), n) + pattern(128)),
                 std::runtime_error);
  }
  // Partial messages may not hold more than 32 MiB together.
  {
    RecordingParser p;
    ASSERT_TRUE(p.set_in_chunk_size(12u << 20));
    const std::string piece(12u << 20, 'x');
    uint8_t hdr[kRtmpMaxChunkHeader];
    for (int cs = 3; cs <= 4; ++cs) {
      const size_t n = rtmp_write_chunk_header(hdr, 0, cs, 0, 0xFFFFFF, 9, 1);
      p.feed(std::string(reinterpret_cast<char*>(hdr), n) + piece);
    }
    EXPECT_EQ(p.partial_bytes(), 24u << 20);
    const size_t n = rtmp_write_chunk_header(hdr, 0, 5, 0, 0xFFFFFF, 9, 1);
    EXPECT_THROW(p.feed(std::string(reinterpret_cast<char*>(hdr), n) + piece), std::runtime_error);
  }
}

TEST(ChunkReader, DeclaredLengthIsNotAllocatedUpFront) {
  nettest::st_env();
  RecordingParser p;
  // A 16 MiB message announced with 128 bytes sent: the body holds about what arrived.
  p.feed(bytes({0x04}) + be24(0) + be24(0xFFFFFF) + bytes({0x09}) + le32(1) + pattern(128));
  ASSERT_NE(p.chunk_messages[4].body, nullptr);
  EXPECT_LE(p.chunk_messages[4].body->alloc_bytes, RTMPParse::kInitialBodyRoom + 1);
  // A header that shrinks the message below what already arrived drops the partial message; the
  // chunk then starts a message of its own.
  p.feed(bytes({0x44}) + be24(40) + be24(50) + bytes({0x09}) + pattern(50, 9));
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0], (Got{4, 9, 1, 40, pattern(50, 9)}));
  EXPECT_EQ(p.partial_bytes(), 0u);
  EXPECT_EQ(p.partial_streams(), 0u);
}

// A chunk size of 0x7FFFFFFF and one 16 MiB message sent in 4 KiB reads: every read goes into
// the body at once, so the receive buffer stays at one read and the body grows a few times.
TEST(ChunkReader, HugeChunkIsConsumedAsItArrives) {
  nettest::st_env();
  RecordingParser p;
  ASSERT_TRUE(p.set_in_chunk_size(0x7FFFFFFF));
  const uint32_t len = 0xFFFFFF;
  const std::string body = pattern(len, 3);
  p.feed(bytes({0x04}) + be24(0) + be24(len) + bytes({0x09}) + le32(1));
  const size_t kRead = 4096;
  size_t max_ring = 0;
  int growths = 0;
  size_t last_cap = 0;
  for (size_t pos = 0; pos < body.size(); pos += kRead) {
    p.feed(body.substr(pos, kRead));
    max_ring = std::max(max_ring, p.recv_ring.capacity());
    if (p.chunk_messages[4].body != nullptr && p.chunk_messages[4].body->alloc_bytes != last_cap) {
      last_cap = p.chunk_messages[4].body->alloc_bytes;
      ++growths;
    }
  }
  ASSERT_EQ(p.got.size(), 1u);
  EXPECT_EQ(p.got[0].body, body);
  EXPECT_LE(max_ring, 2 * kRead);
  EXPECT_LE(growths, 12);  // doubling from 64 KiB to 16 MiB
  EXPECT_EQ(p.partial_bytes(), 0u);
  EXPECT_EQ(RTMPParse::partial_total(), 0u);
}

// A parser that is not publishing, like a session before "publish".
class IdleParser : public RecordingParser {
 public:
  uint64_t partial_limit() const override { return kMaxPartialBytesIdle; }
};

TEST(ChunkReader, PartialBytesAreCappedPerConnectionAndInAll) {
  nettest::st_env();
  uint8_t hdr[kRtmpMaxChunkHeader];
  auto header = [&](int cs, uint32_t len) {
    const size_t n = rtmp_write_chunk_header(hdr, 0, cs, 0, len, 9, 1);
    return std::string(reinterpret_cast<char*>(hdr), n);
  };
  // Before publishing, a message that cannot fit 1 MiB is refused at its header ...
  {
    IdleParser p;
    EXPECT_THROW(p.feed(header(3, (1u << 20) + 1)), std::runtime_error);
    EXPECT_EQ(RTMPParse::partial_total(), 0u);
  }
  // ... and two that fit alone are stopped once together they would hold more.
  {
    IdleParser p;
    ASSERT_TRUE(p.set_in_chunk_size(65536));
    p.feed(header(3, 600u << 10) + pattern(65536));
    p.feed(header(4, 600u << 10) + pattern(65536));
    bool thrown = false;
    for (int i = 0; i < 20 && !thrown; ++i) {
      try {
        p.feed(bytes({0xC3}) + pattern(65536));
        p.feed(bytes({0xC4}) + pattern(65536));
      } catch (const std::runtime_error&) {
        thrown = true;
      }
      EXPECT_LE(p.partial_bytes(), 1u << 20);
    }
    EXPECT_TRUE(thrown);
  }
  // All connections together: the second one's message would pass the total.
  const uint32_t saved = RTMPConfig::mMaxPartialBytes;
  RTMPConfig::mMaxPartialBytes = 3u << 20;
  {
    RecordingParser a, b;
    ASSERT_TRUE(a.set_in_chunk_size(0x7FFFFFFF));
    ASSERT_TRUE(b.set_in_chunk_size(0x7FFFFFFF));
    a.feed(header(3, 2u << 20) + pattern((2u << 20) - 10));
    EXPECT_EQ(RTMPParse::partial_total(), (2u << 20) - 10);
    EXPECT_THROW(b.feed(header(3, 2u << 20) + "x"), std::runtime_error);
    // Small messages of others still pass, and a finished message gives its share back.
    RecordingParser c;
    c.feed(header(3, 100) + pattern(100));
    EXPECT_EQ(c.got.size(), 1u);
    a.feed(pattern(10));
    EXPECT_EQ(a.got.size(), 1u);
    EXPECT_EQ(RTMPParse::partial_total(), 0u);
  }
  // A connection that goes away with a partial message gives its share back too.
  {
    RecordingParser a;
    a.feed(header(3, 1000) + pattern(100));
    EXPECT_EQ(RTMPParse::partial_total(), 100u);
  }
  EXPECT_EQ(RTMPParse::partial_total(), 0u);
  RTMPConfig::mMaxPartialBytes = saved;
}

TEST(ChunkReader, RandomAndDamagedInputFailsCleanly) {
  nettest::st_env();
  std::mt19937 rng(1234);
  // Whatever the input, the reader stays inside its limits and never holds more of a message
  // than it declared.
  auto run = [](const std::string& input, size_t step) {
    RecordingParser p;
    try {
      for (size_t pos = 0; pos < input.size(); pos += step) p.feed(input.substr(pos, step));
    } catch (const std::runtime_error&) {
    }
    EXPECT_LE(p.partial_bytes(), RTMPParse::kMaxPartialBytes);
    EXPECT_LE(p.partial_streams(), RTMPParse::kMaxPartialStreams);
    EXPECT_LE(p.chunk_messages.size(), RTMPParse::kMaxChunkStreams);
    size_t partial = 0;
    uint64_t held = 0;
    for (const auto& kv : p.chunk_messages) {
      if (kv.second.body == nullptr) continue;
      ++partial;
      held += kv.second.body->used_bytes;
      EXPECT_LE(kv.second.body->used_bytes, kv.second.length);
    }
    EXPECT_EQ(partial, p.partial_streams());
    EXPECT_EQ(held, p.partial_bytes());
    for (const Got& g : p.got) EXPECT_LE(g.body.size(), 0xFFFFFFu);
  };
  // Pure noise, with the first byte steered to small chunk stream ids now and then.
  for (int i = 0; i < 300; ++i) {
    std::string noise(1 + rng() % 2048, '\0');
    for (char& ch : noise) ch = static_cast<char>(rng());
    run(noise, 1 + rng() % 300);
  }
  // Valid streams with bytes flipped, and cut short.
  for (const ParseCase& c : parse_cases()) {
    for (int i = 0; i < 200; ++i) {
      std::string damaged = c.input;
      for (int k = 0; k < 1 + static_cast<int>(rng() % 4); ++k) {
        damaged[rng() % damaged.size()] = static_cast<char>(rng());
      }
      run(damaged.substr(0, 1 + rng() % damaged.size()), 1 + rng() % 64);
    }
  }
}

namespace {

// The three steps of the reader one at a time: header decoding (bytes only), assembly of a chunk
// into its message, and the hand-over of a whole message.
TEST(ChunkSteps, HeaderDecodingInheritsFromThePreviousHeader) {
  rtmp_chunk_prev none;
  rtmp_chunk_prev prev;
  prev.has_header = true;
  prev.length = 300;
  prev.type_id = 9;
  struct Case {
    const char* name;
    uint8_t fmt;
    std::string bytes;
    const rtmp_chunk_prev* prev;
    int result;
    size_t size;
    uint64_t length;
    uint8_t type;
    uint32_t time;
    uint32_t stream;
  };
  const std::string f0 = be24(1000) + be24(5) + bytes({0x14}) + le32(1);
  const std::string f0x = be24(0xFFFFFF) + be24(5) + bytes({0x08}) + le32(0) + be32(0x01000000);
  const Case cases[] = {
      {"format 0", 0, f0, &none, 1, 11, 5, 20, 1000, 1},
      {"format 0, short", 0, f0.substr(0, 10), &none, 0, 0, 0, 0, 0, 0},
      {"format 0, extended", 0, f0x, &none, 1, 15, 5, 8, 0x01000000, 0},
      {"format 0, extended cut", 0, f0x.substr(0, 13), &none, 0, 0, 0, 0, 0, 0},
      {"format 1", 1, be24(40) + be24(7) + bytes({0x08}), &prev, 1, 7, 7, 8, 40, 0},
      {"format 2 inherits length and type", 2, be24(20), &prev, 1, 3, 300, 9, 20, 0},
      {"format 3 takes no bytes", 3, "", &prev, 1, 0, 300, 9, 0, 0},
      {"format 2 without a previous header", 2, be24(20), &none, -1, 0, 0, 0, 0, 0},
      {"format 3 without a previous header", 3, "", &none, -1, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    rtmp_chunk_head h;
    const int r = rtmp_decode_message_header(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                             c.bytes.size(), c.fmt, *c.prev, h);
    EXPECT_EQ(c.result, r) << c.name;
    if (r != 1) continue;
    EXPECT_EQ(c.size, h.size) << c.name;
    EXPECT_EQ(c.length, h.length) << c.name;
    EXPECT_EQ(c.type, h.type_id) << c.name;
    EXPECT_EQ(c.time, h.time_value()) << c.name;
    EXPECT_EQ(c.stream, h.stream_id) << c.name;
  }
  // A format-3 chunk after an extended header repeats the 4 extended bytes.
  rtmp_chunk_prev ext = prev;
  ext.extended = true;
  rtmp_chunk_head h;
  const std::string e = be32(7);
  EXPECT_EQ(0,
            rtmp_decode_message_header(reinterpret_cast<const uint8_t*>(e.data()), 3, 3, ext, h));
  EXPECT_EQ(1,
            rtmp_decode_message_header(reinterpret_cast<const uint8_t*>(e.data()), 4, 3, ext, h));
  EXPECT_EQ(4u, h.size);
}

// Puts one chunk into the parser's input and runs the assembly step on it.
RecordingParser::ChunkStep assemble(RecordingParser& p, const std::string& chunk) {
  EXPECT_GE(p.recv_ring.writeRingbuffer(chunk.data(), chunk.size()), 0);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(chunk.data());
  rtmp_base_hdr bh;
  const size_t bl = rtmp_parse_base_header(b, chunk.size(), bh);
  RtmpMessage& msg = p.chunk_stream(bh.cs_id);
  rtmp_chunk_head h;
  EXPECT_EQ(1, rtmp_decode_message_header(b + bl, chunk.size() - bl, bh.fmt, msg.prev(), h));
  return p.assemble_chunk(msg, bh.cs_id, h, bl + h.size, p.recv_ring.getValidLen());
}

TEST(ChunkSteps, AssemblyAddsChunksToTheirMessage) {
  nettest::st_env();
  RecordingParser p;
  const std::string body = pattern(200);
  const std::string first = bytes({0x04}) + be24(50) + be24(200) + bytes({0x09}) + le32(1);
  // Part of the chunk's payload: the header is committed and what arrived is taken at once.
  EXPECT_EQ(RecordingParser::ChunkStep::kPartial, assemble(p, first + body.substr(0, 100)));
  EXPECT_EQ(0u, p.recv_ring.getValidLen());
  EXPECT_EQ(100u, p.partial_bytes());
  EXPECT_EQ(1u, p.partial_streams());
  EXPECT_EQ(50u, p.chunk_messages[4].timestamp);
  // The rest of the first chunk arrives without a header.
  p.feed(body.substr(100, 28));
  EXPECT_EQ(128u, p.partial_bytes());
  EXPECT_EQ(1u, p.partial_streams());
  EXPECT_TRUE(p.got.empty());
  // The continuation completes it and the counters go back to zero; nothing is handed over yet.
  EXPECT_EQ(RecordingParser::ChunkStep::kComplete, assemble(p, bytes({0xC4}) + body.substr(128)));
  EXPECT_EQ(0u, p.partial_bytes());
  EXPECT_EQ(0u, p.partial_streams());
  ASSERT_NE(nullptr, p.chunk_messages[4].body);
  EXPECT_EQ(body,
            std::string(reinterpret_cast<char*>(p.chunk_messages[4].body->payload_data), 200));
  EXPECT_TRUE(p.got.empty());
  p.dispatch_message(p.chunk_messages[4], 4);
  EXPECT_EQ(1u, p.got.size());
}

TEST(ChunkSteps, HandOverTakesTheBodyBackUnlessKept) {
  nettest::st_env();
  RecordingParser p;
  auto message = [&p]() -> RtmpMessage& {
    RtmpMessage& msg = p.chunk_stream(3);
    msg.type_id = 20;
    msg.body = p.get_shared_cache(4);
    msg.body->append("abcd", 4);
    return msg;
  };
  const size_t pooled = p.buffer_pool().small_spares();
  p.dispatch_message(message(), 3);  // handled and not kept: back to the pool
  EXPECT_EQ(nullptr, p.chunk_messages[3].body);
  EXPECT_EQ(pooled + 1, p.buffer_pool().small_spares());

  p.keep_next = true;  // kept: it is the handler's now
  p.dispatch_message(message(), 3);
  EXPECT_EQ(nullptr, p.chunk_messages[3].body);
  EXPECT_EQ(pooled, p.buffer_pool().small_spares());
  ASSERT_EQ(1u, p.kept.size());
  p.put_shared_cache(p.kept[0]);

  p.keep_next = false;  // the handler fails: the body still goes back, and the fault goes on
  p.throw_next = true;
  EXPECT_THROW(p.dispatch_message(message(), 3), std::runtime_error);
  EXPECT_EQ(nullptr, p.chunk_messages[3].body);
  EXPECT_EQ(pooled + 1, p.buffer_pool().small_spares());
}

}  // namespace
