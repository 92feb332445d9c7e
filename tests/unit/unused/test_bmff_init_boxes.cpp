// The initialisation-segment boxes encode to the exact bytes of ISO/IEC 14496-12 and the MPEG-4
// descriptors of 14496-1, each checked against bytes built independently here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "unused/bmff_init_boxes.h"
#include "unit/http/bmff_test_support.h"
#include "unit/media/codec_test_support.h"

using bmff_test::Bytes;
using codec_test::hex;

namespace {

TEST(BmffByteOrder, HelpersGiveBigEndian) {
  // The x86-64 host is little-endian, so the hton helpers below must swap bytes.
  EXPECT_EQ(0, checkCpuEndian());  // the server runs on x86-64
  uint16_t a = hton16(0x1234);
  uint32_t b = hton32(0x12345678);
  uint64_t c = hton64(0x0102030405060708ull);
  // The raw bytes of each result, read in memory order, start with the most significant byte.
  EXPECT_EQ("12 34", hex(std::string(reinterpret_cast<char*>(&a), 2)));
  EXPECT_EQ("12 34 56 78", hex(std::string(reinterpret_cast<char*>(&b), 4)));
  EXPECT_EQ("01 02 03 04 05 06 07 08", hex(std::string(reinterpret_cast<char*>(&c), 8)));
  uint8_t d[3];
  // Only the low 24 bits are written; 0xAA is dropped.
  to_be24(d, 0xAABBCCDD);
  EXPECT_EQ("BB CC DD", hex(std::string(reinterpret_cast<char*>(d), 3)));
}

TEST(BmffHeaders, SizeCountsTheWholeBox) {
  BaseBox box("free");
  EXPECT_EQ(8u, BaseBox::size());
  // The argument is the payload length; the header adds its 8 bytes and records the total in
  // box_size.
  EXPECT_EQ(Bytes().u32(108).str("free").s, box.encoder(100));
  EXPECT_EQ(108u, box.box_size);
  FullBaseBox full("tfdt", 1, 0x123456);
  EXPECT_EQ(12u, FullBaseBox::size());
  // One version byte and 24 bits of flags after the plain header: 12 + 8 payload = 20.
  EXPECT_EQ(Bytes().u32(20).str("tfdt").u8(1).u24(0x123456).s, full.encoder(8));
  BaseDescriptor desc(5);
  // Always the four-byte expandable length, seven bits a byte.
  EXPECT_EQ("05 80 80 80 02", hex(desc.encoder(2)));
  // 128 needs two 7-bit groups, 0x01 and 0x00; every byte but the last has its high bit set.
  EXPECT_EQ("05 80 80 81 00", hex(desc.encoder(128)));
  // 2^28 - 1 is the largest length four groups can carry.
  EXPECT_EQ("05 FF FF FF 7F", hex(desc.encoder((1u << 28) - 1)));
}

// Expected bytes of the fixed boxes, built field by field.
std::string expected_mvhd(uint32_t next_track) {
  // mvhd version 0: times 0, timescale 1000, duration 0, rate 1.0 as 16.16, volume 1.0 as 8.8,
  // reserved, unity matrix, 24 predefined bytes, then the next track id.
  Bytes p;
  p.u32(0)
      .u32(0)
      .u32(1000)
      .u32(0)
      .u32(0x00010000)
      .u16(0x0100)
      .zeros(10)
      .matrix()
      .zeros(24)
      .u32(next_track);
  return Bytes().full("mvhd", 0, 0, p.s).s;
}

std::string expected_tkhd(uint32_t id, uint16_t volume, uint16_t group, uint32_t w, uint32_t h) {
  Bytes p;
  // tkhd with flags 3: times, track id, reserved, duration, reserved, layer 0, alternate group,
  // volume, reserved, matrix, then width and height.
  p.u32(0).u32(0).u32(id).zeros(4).u32(0).zeros(8).u16(0).u16(group).u16(volume).zeros(2).matrix();
  // Width and height are stored as 16.16 fixed point.
  p.u32(w << 16).u32(h << 16);
  return Bytes().full("tkhd", 0, 3, p.s).s;
}

std::string expected_hdlr(const char* type, const std::string& name) {
  Bytes p;
  // Predefined 0, four-character handler type, 12 reserved bytes, then the name and a closing zero
  // byte.
  p.u32(0).str(std::string(type, 4)).zeros(12).str(name).u8(0);
  return Bytes().full("hdlr", 0, 0, p.s).s;
}

std::string expected_dinf() {
  // url flag 1 marks the media as held in the same file, so the box has no body.
  const std::string url = Bytes().full("url ", 0, 1, "").s;
  const std::string dref = Bytes().full("dref", 0, 0, Bytes().u32(1).str(url).s).s;
  return Bytes().box("dinf", dref).s;
}

std::string expected_esds(const std::string& asc) {
  // Every descriptor is a tag byte, the four-byte length form and the body; tag 5 carries the
  // audio configuration.
  const std::string dsi = Bytes().u8(5).u8(0x80).u8(0x80).u8(0x80).u8(asc.size()).str(asc).s;
  Bytes dcd_p;
  // DecoderConfig body: object type 0x40, stream type byte 0x15, 24-bit buffer size 0, maximum and
  // average bitrate 128000, then the DSI.
  dcd_p.u8(0x40).u8(0x15).u24(0).u32(128000).u32(128000).str(dsi);
  const std::string dcd =
      Bytes().u8(4).u8(0x80).u8(0x80).u8(0x80).u8(dcd_p.s.size()).str(dcd_p.s).s;
  // SL config: tag 6, length 1, predefined value 2.
  const std::string sl = "\x06\x80\x80\x80\x01\x02";
  Bytes es_p;
  // ES descriptor body: ES id 2, flags 0, then the DecoderConfig and SL descriptors.
  es_p.u16(2).u8(0).str(dcd).str(sl);
  const std::string es = Bytes().u8(3).u8(0x80).u8(0x80).u8(0x80).u8(es_p.s.size()).str(es_p.s).s;
  return Bytes().full("esds", 0, 0, es).s;
}

// One table row: a label for failure messages, a closure that encodes the box, and the bytes it
// must equal.
struct BoxCase {
  const char* name;
  std::function<std::string()> encode;
  std::string expected;
};

TEST(BmffInitBoxes, EachBoxEncodesItsExactBytes) {
  const std::string sps = codec_test::bytes({0x67, 0x42, 0xC0, 0x1E, 0xAB});
  const std::string pps = codec_test::bytes({0x68, 0xCE, 0x3C, 0x80});
  const std::string asc = codec_test::bytes({0x12, 0x10});  // AAC-LC 44.1 kHz stereo

  // 36 = 8 header + major brand + minor version 0x200 + five 4-byte compatible brands.
  std::vector<BoxCase> cases = {
      {"ftyp", [] { return FtypBox().encoder(); },
       Bytes().u32(36).str("ftyp").str("isom").u32(0x200).str("isomiso2avc1iso6mp41").s},
      {"mvhd", [] { return MvhdBox().encoder(); }, expected_mvhd(1)},
      {"tkhd", [] { return TkhdBox().encoder(); }, expected_tkhd(1, 0, 0, 0, 0)},
      {"tkhd 1280x720",
       [] {
         TkhdBox t;
         // 1280 and 720 are written shifted into 16.16 form.
         t.width = 1280;
         t.height = 720;
         return t.encoder();
       },
       expected_tkhd(1, 0, 0, 1280, 720)},
      {"mdhd", [] { return MdhdBox().encoder(); },
       Bytes().full("mdhd", 0, 0, Bytes().u32(0).u32(0).u32(12288).u32(0).u32(0x55C40000).s).s},
      {"hdlr video",
       [] {
         HdlrBox h;
         // handler_type is four raw bytes with no terminator.
         std::memcpy(h.handler_type, "vide", 4);
         h.name = "VideoHandler";
         return h.encoder();
       },
       expected_hdlr("vide", "VideoHandler")},
      {"hdlr empty name",
       [] {
         HdlrBox h;
         std::memcpy(h.handler_type, "soun", 4);
         // With no name set, only the closing zero byte follows the reserved fields.
         return h.encoder();
       },
       expected_hdlr("soun", "")},
      {"vmhd", [] { return VmhdBox().encoder(); },
       Bytes().full("vmhd", 0, 1, Bytes().u32(0).u32(0).s).s},
      {"smhd", [] { return SmhdBox().encoder(); }, Bytes().full("smhd", 0, 0, Bytes().u32(0).s).s},
      {"dinf", [] { return DinfBox().encoder(); }, expected_dinf()},
      {"stts", [] { return SttsBox().encoder(); }, Bytes().full("stts", 0, 0, Bytes().u32(0).s).s},
      {"stsc", [] { return StscBox().encoder(); }, Bytes().full("stsc", 0, 0, Bytes().u32(0).s).s},
      {"stco", [] { return StcoBox().encoder(); }, Bytes().full("stco", 0, 0, Bytes().u32(0).s).s},
      {"stsz", [] { return StszBox().encoder(); },
       Bytes().full("stsz", 0, 0, Bytes().u32(0).u32(0).s).s},
      {"stsd without entry", [] { return StsdBox().encoder(); },
       Bytes().full("stsd", 0, 0, Bytes().u32(1).s).s},
      {"avcC from SPS and PPS",
       [&] {
         // The record has version 1, profile, compatibility and level bytes 0x4D, 0x00, 0x2A, then
         // 0xFF for four-byte NAL lengths and 0xE1 for one SPS, each parameter set preceded by its
         // 16-bit length.
         AvcCBox a;
         a.set_sps(sps);
         a.set_pps(pps);
         return a.encoder();
       },
       Bytes()
           .box("avcC", Bytes()
                            .u8(1)
                            .u8(0x4D)
                            .u8(0)
                            .u8(0x2A)
                            .u8(0xFF)
                            .u8(0xE1)
                            .u16(5)
                            .str(sps)
                            .u8(1)
                            .u16(4)
                            .str(pps)
                            .s)
           .s},
      {"avcC ready-made record wins",
       [&] {
         AvcCBox a;
         a.set_sps(sps);
         // A whole record given to set_spspps is written verbatim in place of the one built from
         // SPS and PPS.
         a.set_spspps("RECORD");
         return a.encoder();
       },
       Bytes().box("avcC", "RECORD").s},
      {"avc1 320x240",
       [] {
         // Sample entry: 6 reserved bytes, data reference index 1, predefined and reserved fields,
         // width, height, 72 dpi resolutions, frame count 1, 32-byte compressor name, depth 0x18,
         // predefined -1, then the avcC.
         Avc1Box a;
         a.width = 320;
         a.height = 240;
         a.set_spspps("R");
         return a.encoder();
       },
       Bytes()
           .box("avc1", Bytes()
                            .zeros(6)
                            .u16(1)
                            .u16(0)
                            .u16(0)
                            .zeros(12)
                            .u16(320)
                            .u16(240)
                            .u32(0x00480000)
                            .u32(0x00480000)
                            .u32(0)
                            .u16(1)
                            .zeros(32)
                            .u16(0x18)
                            .u16(0xFFFF)
                            .box("avcC", "R")
                            .s)
           .s},
      {"esds",
       [&] {
         EsdsBox e;
         // The config reaches the DSI through the ES descriptor's DecoderConfig.
         e.es.dcd.dsi.set_aac(asc);
         return e.encoder();
       },
       expected_esds(asc)},
      {"mp4a 48 kHz",
       [&] {
         Mp4aBox m;
         m.channelcount = 2;
         m.samplesize = 16;
         // The rate is stored as 16.16 fixed point.
         m.samplerate = 48000u << 16;
         // set_aac on the sample entry fills its nested esds, as the expected bytes show.
         m.set_aac(asc);
         return m.encoder();
       },
       Bytes()
           .box("mp4a", Bytes()
                            .u32(0)
                            .u16(0)
                            .u16(1)
                            .u32(0)
                            .u32(0)
                            .u16(2)
                            .u16(16)
                            .u16(0)
                            .u16(0)
                            .u32(48000u << 16)
                            .str(expected_esds(asc))
                            .s)
           .s},
      {"trex", [] { return TrexBox().encoder(); },
       Bytes().full("trex", 0, 0, Bytes().u32(1).u32(1).u32(0).u32(0).u32(0).s).s},
      {"data",
       [] {
         DataBox d;
         // The text follows the 32-bit values 1 and 0 with no terminator.
         d.text = "abc";
         return d.encoder();
       },
       Bytes().box("data", Bytes().u32(1).u32(0).str("abc").s).s},
      {"name item with empty text", [] { return NameBox("\xA9nam", "").encoder(); },
       Bytes().box("\xA9nam", Bytes().box("data", Bytes().u32(1).u32(0).s).s).s},
  };
  // Comparing hex strings shows the differing bytes, and the label names the failing case.
  for (auto& c : cases) EXPECT_EQ(hex(c.expected), hex(c.encode())) << c.name;
}

TEST(BmffInitBoxes, FixedSizesMatchTheFormat) {
  EXPECT_EQ(36u, FtypBox().encoder().size());
  // 12-byte full header + 96 bytes of fields.
  EXPECT_EQ(108u, MvhdBox().encoder().size());
  EXPECT_EQ(92u, TkhdBox().encoder().size());
  EXPECT_EQ(32u, MdhdBox().encoder().size());
  // dinf 36 = 8 + dref 28, and dref 28 = 12 + 4-byte count + the 12-byte url.
  EXPECT_EQ(36u, DinfBox().encoder().size());
  EXPECT_EQ(28u, DrefBox().encoder().size());
  EXPECT_EQ(12u, UrlBox().encoder().size());
  HdlrBox h;
  h.name = "VideoHandler";
  const std::string hd = h.encoder();
  // 45 = 12 + 4 + 4 + 12 + 12-character name + its zero byte.
  EXPECT_EQ(45u, hd.size());
  EXPECT_EQ('\0', hd.back());
  EXPECT_EQ(45u, h.box_size);
  // A two-byte configuration: descriptors of 7, 25 and 6 bytes, esds 51, mp4a 87.
  Mp4aBox m;
  m.set_aac("\x12\x10");
  // 7 = tag + four length bytes + the 2 config bytes.
  EXPECT_EQ(7u, m.esds.es.dcd.dsi.encoder().size());
  // 25 = 5 header + 13 fixed bytes (1 + 1 + 3 + 4 + 4) + the 7-byte DSI.
  EXPECT_EQ(25u, m.esds.es.dcd.encoder().size());
  EXPECT_EQ(6u, m.esds.es.sl.encoder().size());
  // 51 = 12 full header + ES descriptor 39, which is 5 + 3 + 25 + 6.
  EXPECT_EQ(51u, m.esds.encoder().size());
  // 87 = 8 header + 28 sample-entry bytes + the 51-byte esds.
  EXPECT_EQ(87u, m.encoder().size());
  Avc1Box avc1;
  avc1.set_spspps("xyz");
  // The avc1 fields take 86 bytes; the avcC adds its 8-byte header and the 3-byte record.
  EXPECT_EQ(86u + 8u + 3u, avc1.encoder().size());
}

TEST(BmffInitBoxes, AudioConfigIsKeptWhole) {
  DecoderSpecificInfoDescriptor d;
  // A one-byte configuration is completed with a zero byte.
  d.set_aac("\x12");
  EXPECT_EQ("05 80 80 80 02 12 00", hex(d.encoder()));
  // HE-AAC with explicit SBR signalling: the bytes past the second carry the extension, which a
  // decoder needs; they are all written.
  const std::string he = codec_test::bytes({0x2B, 0x92, 0x08, 0x00});
  d.set_aac(he);
  EXPECT_EQ("05 80 80 80 04 2B 92 08 00", hex(d.encoder()));
  Mp4aBox m;
  m.set_aac(he);
  // Two config bytes more than the 87-byte case above, so 89.
  EXPECT_EQ(89u, m.encoder().size());
}

TEST(BmffInitBoxes, SamplesPerAacFrame) {
  struct Case {
    std::string asc;
    uint32_t samples;
    bool prints;
  } cases[] = {
      {codec_test::bytes({0x12, 0x10}), 1024, false},  // AAC-LC
      {codec_test::bytes({0x12, 0x14}), 960, false},   // AAC-LC, frame-length flag
      {codec_test::bytes({0x0A, 0x14}), 960, false},   // AAC main
      {codec_test::bytes({0x2B, 0x92}), 1024, true},   // SBR object type 5
      {codec_test::bytes({0xE8, 0x10}), 1024, true},   // object type 29
  };
  for (const Case& c : cases) {
    DecoderSpecificInfoDescriptor d;
    d.set_aac(c.asc);
    testing::internal::CaptureStderr();
    // 960 when the frame-length flag is set, else 1024; object types 5 and 29 also print the type
    // to stderr, which is captured so the other cases can be checked for silence.
    EXPECT_EQ(c.samples, d.get_sample_duration()) << hex(c.asc);
    const std::string printed = testing::internal::GetCapturedStderr();
    if (c.prints)
      EXPECT_NE(std::string::npos, printed.find("audio object type : ")) << printed;
    else
      EXPECT_EQ("", printed);
  }
}

TEST(BmffInitBoxes, MoovAddsTrexAndTrackIdPerTrack) {
  MoovBox moov;
  // A fresh moov expects track 1 next; after tracks 1 and 2 are added it expects 3.
  EXPECT_EQ(1u, moov.mvhd.next_track_id);
  TrakBox video;
  video.tkhd.track_id = 1;
  video.tkhd.duration = 3600;
  TrakBox audio;
  audio.tkhd.track_id = 2;
  // Each add_track also appends a trex with the track's id, its tkhd duration as default sample
  // duration, and sample description index 1.
  moov.add_track(video);
  moov.add_track(audio);
  EXPECT_EQ(3u, moov.mvhd.next_track_id);
  ASSERT_EQ(2u, moov.mvex.trex.size());
  EXPECT_EQ(1u, moov.mvex.trex[0].track_id);
  EXPECT_EQ(3600u, moov.mvex.trex[0].default_sample_duration);
  EXPECT_EQ(2u, moov.mvex.trex[1].track_id);
  EXPECT_EQ(1u, moov.mvex.trex[1].default_sample_description_index);

  const std::string bytes = moov.encoder();
  // The moov's first word is its whole length.
  EXPECT_EQ(bytes.size(), bmff_test::be32(bytes, 0));
  std::vector<std::string> order;
  for (const auto& b : bmff_test::boxes(bytes, 8)) order.push_back(b.type);
  EXPECT_EQ((std::vector<std::string>{"mvhd", "trak", "trak", "mvex", "udta"}), order);
  // mvhd is the first child, right after the 8-byte moov header, now naming track 3 as next.
  EXPECT_EQ(expected_mvhd(3), bytes.substr(8, 108));

  // udta/meta: an mdir handler and the three text items in order.
  const size_t ilst = bmff_test::find_box(bytes, {"udta", "meta", "ilst"}, 8);
  ASSERT_NE(std::string::npos, ilst);
  std::vector<std::string> items;
  for (const auto& b : bmff_test::boxes(bytes, ilst + 8, ilst + bmff_test::be32(bytes, ilst)))
    items.push_back(b.type);
  EXPECT_EQ((std::vector<std::string>{"\xA9nam", "\xA9too",
                                      "\xA9"
                                      "cmt"}),
            items);
  EXPECT_NE(std::string::npos, bytes.find("Lavf58.26.101"));
  const size_t meta_hdlr = bmff_test::find_box(bytes, {"udta", "meta", "hdlr"}, 8);
  ASSERT_NE(std::string::npos, meta_hdlr);
  // A 32-byte hdlr plus the zero byte of its empty name.
  EXPECT_EQ(expected_hdlr("mdir", ""), bytes.substr(meta_hdlr, 33));
}

TEST(BmffInitBoxes, MinfAndStsdPickTheirChildByKind) {
  MinfBox minf;
  minf.media_kind = BMFF_MEDIA_VIDEO;
  // Bytes 12 to 15 are the first child's type: after minf's 8-byte header and the child's 4-byte
  // size.
  EXPECT_EQ("vmhd", minf.encoder().substr(12, 4));
  minf.media_kind = BMFF_MEDIA_AUDIO;
  EXPECT_EQ("smhd", minf.encoder().substr(12, 4));
  StsdBox stsd;
  stsd.entry_kind = STSD_ENTRY_AVC1;
  // 12-byte full header + 4-byte entry count + the entry's 4-byte size put the entry type at 20.
  EXPECT_EQ("avc1", stsd.encoder().substr(20, 4));
  stsd.entry_kind = STSD_ENTRY_MP4A;
  EXPECT_EQ("mp4a", stsd.encoder().substr(20, 4));
}

}  // namespace
