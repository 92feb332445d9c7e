#pragma once
// The boxes of an initialisation segment: ftyp and the moov tree with one H.264 (avc1/avcC) or AAC
// (mp4a/esds) sample entry per track, empty sample tables (the samples live in the fragments),
// mvex/trex for the fragments, and a udta block with three iTunes-style text items.
//
// Each class holds its fields and children by value and turns itself into the exact bytes of its
// box with `encoder`. Numeric fields are held in host order; type codes, brands, the packed
// language word and reserved runs are held in file order and copied as they stand.
#include <cstdint>
#include <deque>
#include <string>

#include "unused/bmff_box.h"

class FtypBox : public BaseBox {
 public:
  FtypBox();
  std::string encoder();

  char major_brand[4];
  char minor_version[4];
  char compatible_brands[5][4];
};

class MvhdBox : public FullBaseBox {
 public:
  MvhdBox();
  std::string encoder();

  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint32_t timescale = 1000;
  uint32_t duration = 0;
  uint32_t rate = 0x00010000;
  uint16_t volume = 0x0100;
  uint8_t reserved[10] = {};
  uint32_t matrix[9];
  uint32_t pre_defined[6] = {};
  uint32_t next_track_id = 1;
};

class TkhdBox : public FullBaseBox {
 public:
  TkhdBox();
  std::string encoder();

  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint32_t track_id = 1;
  uint8_t reserved1[4] = {};
  uint32_t duration = 0;
  uint8_t reserved2[8] = {};
  uint16_t layer = 0;
  uint16_t alternate_group = 0;
  uint16_t volume = 0;
  uint8_t reserved3[2] = {};
  uint32_t matrix[9];
  uint32_t width = 0;  // whole pixels; written as 16.16 fixed point
  uint32_t height = 0;
};

class MdhdBox : public FullBaseBox {
 public:
  MdhdBox();
  std::string encoder();

  uint32_t creation_time = 0;
  uint32_t modification_time = 0;
  uint32_t timescale = 12288;
  uint32_t duration = 0;
  uint8_t language[4];  // packed "und", then pre_defined 0
};

class HdlrBox : public FullBaseBox {
 public:
  HdlrBox();
  std::string encoder();

  uint32_t pre_defined = 0;
  char handler_type[4] = {};  // every user sets it ("vide", "soun", "mdir")
  uint32_t reserved[3] = {};
  std::string name;  // written with one terminating zero byte
};

class VmhdBox : public FullBaseBox {
 public:
  VmhdBox();
  std::string encoder();

  uint32_t graphics[2] = {};  // graphics mode and colour, all zero
};

class SmhdBox : public FullBaseBox {
 public:
  SmhdBox();
  std::string encoder();

  uint16_t balance = 0;
  uint16_t reserved = 0;
};

class UrlBox : public FullBaseBox {
 public:
  UrlBox();  // flag 1: the media is in this file
  std::string encoder();
};

class DrefBox : public FullBaseBox {
 public:
  DrefBox();
  std::string encoder();

  uint32_t entry_count = 1;
  UrlBox url;
};

class DinfBox : public BaseBox {
 public:
  DinfBox();
  std::string encoder();

  DrefBox dref;
};

// The decoder configuration of an H.264 track: a ready-made AVCDecoderConfigurationRecord when one
// is held, else a record built from one SPS and one PPS.
class AvcCBox : public BaseBox {
 public:
  AvcCBox();
  std::string encoder();
  void set_sps(const std::string& s) { sps = s; }
  void set_pps(const std::string& p) { pps = p; }
  void set_spspps(const std::string& record) { spspps = record; }

  std::string sps;
  std::string pps;
  std::string spspps;
};

class Avc1Box : public BaseBox {
 public:
  Avc1Box();
  std::string encoder();
  void set_sps(const std::string& s) { avcC.set_sps(s); }
  void set_pps(const std::string& p) { avcC.set_pps(p); }
  void set_spspps(const std::string& record) { avcC.set_spspps(record); }

  uint8_t reserved1[6] = {};
  uint16_t data_reference_index = 1;
  uint16_t pre_defined1 = 0;
  uint16_t reserved2 = 0;
  uint32_t pre_defined2[3] = {};
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t horizresolution = 0x00480000;  // 72 dpi
  uint32_t vertresolution = 0x00480000;
  uint32_t reserved3 = 0;
  uint16_t frame_count = 1;
  uint8_t compressorname[32] = {};
  uint16_t depth = 0x0018;
  int16_t pre_defined3 = -1;
  AvcCBox avcC;
};

// The AudioSpecificConfig (ISO/IEC 14496-3) of an AAC track.
class DecoderSpecificInfoDescriptor : public BaseDescriptor {
 public:
  DecoderSpecificInfoDescriptor();
  std::string encoder();
  // Keeps the whole configuration: the bytes behind the first two carry the SBR/PS extension and
  // program config elements that a decoder needs. A one-byte configuration gets a second byte 0.
  void set_aac(const std::string& asc);
  // PCM samples per AAC frame: 960 when the frame-length flag of a GA object type is set, else
  // 1024.
  uint32_t get_sample_duration() const;

  std::string config = std::string(2, '\0');
};

class DecoderConfigDescriptor : public BaseDescriptor {
 public:
  DecoderConfigDescriptor();
  std::string encoder();

  uint8_t object_type = 0x40;  // MPEG-4 audio
  uint8_t stream_type = 0x15;  // audio stream, reserved bit set
  uint32_t buffer_size = 0;    // 24 bits
  uint32_t max_bitrate = 128000;
  uint32_t avg_bitrate = 128000;
  DecoderSpecificInfoDescriptor dsi;
};

class SLConfigDescriptor : public BaseDescriptor {
 public:
  SLConfigDescriptor();
  std::string encoder();

  uint8_t predefined = 2;  // reserved for use in MP4 files
};

class EsDescriptor : public BaseDescriptor {
 public:
  EsDescriptor();
  std::string encoder();

  uint16_t es_id = 2;
  uint8_t es_flags = 0;
  DecoderConfigDescriptor dcd;
  SLConfigDescriptor sl;
};

class EsdsBox : public FullBaseBox {
 public:
  EsdsBox();
  std::string encoder();

  EsDescriptor es;
};

class Mp4aBox : public BaseBox {
 public:
  Mp4aBox();
  std::string encoder();
  void set_aac(const std::string& asc) { esds.es.dcd.dsi.set_aac(asc); }

  uint32_t reserved1 = 0;
  uint16_t reserved2 = 0;
  uint16_t data_reference_index = 1;
  uint32_t reserved3[2] = {};
  uint16_t channelcount = 0;
  uint16_t samplesize = 32;
  uint16_t pre_defined = 0;
  uint16_t reserved4 = 0;
  uint32_t samplerate = 32;  // 16.16 fixed point: users store the rate shifted left by 16
  EsdsBox esds;
};

// Which sample entry an stsd carries.
enum StsdEntryKind { STSD_ENTRY_NONE = 0, STSD_ENTRY_MP4A = 1, STSD_ENTRY_AVC1 = 2 };

class StsdBox : public FullBaseBox {
 public:
  StsdBox();
  std::string encoder();

  uint32_t entry_count = 1;
  int entry_kind = STSD_ENTRY_NONE;  // in memory only
  Mp4aBox mp4a;
  Avc1Box avc1;
};

// stts, stsc and stco of a fragmented file: full boxes with an entry count of 0.
class EntryCountBox : public FullBaseBox {
 public:
  explicit EntryCountBox(const char type[4]);
  std::string encoder();

  uint32_t entry_count = 0;
};

class SttsBox : public EntryCountBox {
 public:
  SttsBox() : EntryCountBox("stts") {}
};
class StscBox : public EntryCountBox {
 public:
  StscBox() : EntryCountBox("stsc") {}
};
class StcoBox : public EntryCountBox {
 public:
  StcoBox() : EntryCountBox("stco") {}
};

class StszBox : public FullBaseBox {
 public:
  StszBox();
  std::string encoder();

  uint32_t sample_size = 0;
  uint32_t sample_count = 0;
};

class StblBox : public BaseBox {
 public:
  StblBox();
  std::string encoder();

  StsdBox stsd;
  SttsBox stts;
  StscBox stsc;
  StszBox stsz;
  StcoBox stco;
};

// The media kinds of minf.
enum BmffMediaKind { BMFF_MEDIA_AUDIO = 1, BMFF_MEDIA_VIDEO = 2 };

class MinfBox : public BaseBox {
 public:
  MinfBox();
  std::string encoder();

  int media_kind = 0;  // in memory only: vmhd for video, smhd otherwise
  VmhdBox vmhd;
  SmhdBox smhd;
  DinfBox dinf;
  StblBox stbl;
};

class MdiaBox : public BaseBox {
 public:
  MdiaBox();
  std::string encoder();

  MdhdBox mdhd;
  HdlrBox hdlr;
  MinfBox minf;
};

class TrakBox : public BaseBox {
 public:
  TrakBox();
  std::string encoder();

  TkhdBox tkhd;
  MdiaBox mdia;
};

class TrexBox : public FullBaseBox {
 public:
  TrexBox();
  std::string encoder();

  uint32_t track_id = 1;
  uint32_t default_sample_description_index = 1;
  uint32_t default_sample_duration = 0;
  uint32_t default_sample_size = 0;
  uint32_t default_sample_flags = 0;
};

class MvexBox : public BaseBox {
 public:
  MvexBox();
  std::string encoder();
  void add_trex(const TrexBox& t) { trex.push_back(t); }

  std::deque<TrexBox> trex;
};

class DataBox : public BaseBox {
 public:
  DataBox();
  std::string encoder();

  uint32_t type_indicator = 1;  // UTF-8 text
  uint32_t locale = 0;
  std::string text;  // no terminator
};

// One text item of the ilst; its type is the byte 0xA9 and three letters, set by the user.
class NameBox : public BaseBox {
 public:
  NameBox(const char type[4], const std::string& text);
  std::string encoder();

  DataBox data;
};

class IlstBox : public BaseBox {
 public:
  IlstBox();
  std::string encoder();
  void add_name(const NameBox& n) { names.push_back(n); }

  std::deque<NameBox> names;
};

class MetaBox : public FullBaseBox {
 public:
  MetaBox();
  std::string encoder();

  HdlrBox hdlr;  // "mdir", empty name
  IlstBox ilst;
};

class UdtaBox : public BaseBox {
 public:
  UdtaBox();
  std::string encoder();

  MetaBox meta;
};

// The texts of the udta items.
extern const char kBmffWriterName[];  // ©nam
extern const char kBmffToolName[];    // ©too
extern const char kBmffComment[];     // ©cmt

class MoovBox : public BaseBox {
 public:
  // mvhd, no tracks, mvex, and a udta holding ©nam, ©too and ©cmt.
  MoovBox();
  std::string encoder();
  // Appends a copy of the track and a trex for it (track ID and default duration from its tkhd),
  // and raises the mvhd next track ID by one.
  void add_track(const TrakBox& trak);

  MvhdBox mvhd;
  std::deque<TrakBox> traks;
  MvexBox mvex;
  UdtaBox udta;
};
