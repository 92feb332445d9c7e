/*
 * Builds the boxes of a fragmented MP4 initialisation segment, ftyp and the moov tree, and writes
 * each one to bytes. Each encoder writes its own fields in file order into a payload string and
 * appends its children's encoded bytes in the order the box needs. It then hands the payload to
 * frame_base, frame_full or frame_desc to get the framed result, so a parent's size always covers
 * its children. Tracks are added through MoovBox::add_track, which also keeps mvex and mvhd in
 * step.
 */
#include "unused/bmff_init_boxes.h"

#include <cstring>

#include "runtime/diag.h"

namespace {

// Wraps a descriptor payload in its descriptor header, sized from the payload.
std::string frame_desc(BaseDescriptor& d, const std::string& payload) {
  // The qualified call reaches the base class's length-taking encoder; each derived descriptor
  // declares its own encoder(), which hides that base overload by name.
  std::string out = d.BaseDescriptor::encoder(static_cast<uint32_t>(payload.size()));
  out += payload;
  return out;
}

// Writes the nine matrix entries row by row, 36 bytes in all, each with bmff_put32.
void put_matrix(std::string& out, const uint32_t m[9]) {
  for (int i = 0; i < 9; ++i) bmff_put32(out, m[i]);
}

}  // namespace

const char kBmffWriterName[] = "morvalentix";
const char kBmffToolName[] = "Lavf58.26.101";
const char kBmffComment[] = "fragmented MP4 written by morvalentix";

// ---- ftyp -------------------------------------------------------------------------------------

FtypBox::FtypBox() : BaseBox("ftyp") {
  // The brand and version bytes are copied raw and not converted from host order.
  std::memcpy(major_brand, "isom", 4);
  static const uint8_t minor[4] = {0x00, 0x00, 0x02, 0x00};
  std::memcpy(minor_version, minor, 4);
  static const char* brands[5] = {"isom", "iso2", "avc1", "iso6", "mp41"};
  for (int i = 0; i < 5; ++i) std::memcpy(compatible_brands[i], brands[i], 4);
}

// The payload is 28 bytes: the major brand, the minor version and the 20 bytes of the five
// compatible brands.
std::string FtypBox::encoder() {
  std::string p;
  bmff_put_bytes(p, major_brand, 4);
  bmff_put_bytes(p, minor_version, 4);
  bmff_put_bytes(p, compatible_brands, sizeof compatible_brands);
  return frame_base(*this, p);
}

// ---- mvhd, tkhd, mdhd, hdlr ------------------------------------------------------------------

MvhdBox::MvhdBox() : FullBaseBox("mvhd", 0, 0) {
  // mvhd and tkhd each copy the shared unity matrix into their own array, so a change to one box's
  // matrix leaves the other's unchanged.
  std::memcpy(matrix, kBmffUnityMatrix, sizeof matrix);
}

// Every time and duration is written as a 32-bit field, as a version-0 full box needs.
std::string MvhdBox::encoder() {
  std::string p;
  bmff_put32(p, creation_time);
  bmff_put32(p, modification_time);
  bmff_put32(p, timescale);
  bmff_put32(p, duration);
  bmff_put32(p, rate);
  bmff_put16(p, volume);
  bmff_put_bytes(p, reserved, sizeof reserved);
  put_matrix(p, matrix);
  for (uint32_t v : pre_defined) bmff_put32(p, v);
  bmff_put32(p, next_track_id);
  return frame_full(*this, p);
}

TkhdBox::TkhdBox() : FullBaseBox("tkhd", 0, 3) {  // enabled, in movie
  std::memcpy(matrix, kBmffUnityMatrix, sizeof matrix);
}

// The reserved runs are written from their arrays, so their sizes in the header fix the box
// layout.
std::string TkhdBox::encoder() {
  std::string p;
  bmff_put32(p, creation_time);
  bmff_put32(p, modification_time);
  bmff_put32(p, track_id);
  bmff_put_bytes(p, reserved1, sizeof reserved1);
  bmff_put32(p, duration);
  bmff_put_bytes(p, reserved2, sizeof reserved2);
  bmff_put16(p, layer);
  bmff_put16(p, alternate_group);
  bmff_put16(p, volume);
  bmff_put_bytes(p, reserved3, sizeof reserved3);
  put_matrix(p, matrix);
  // Example: a width of 1920 is written as 0x07800000. A value of 65536 or more loses its high
  // bits in the shift.
  bmff_put32(p, width << 16);
  bmff_put32(p, height << 16);
  return frame_full(*this, p);
}

MdhdBox::MdhdBox() : FullBaseBox("mdhd", 0, 0) {
  static const uint8_t und[4] = {0x55, 0xC4, 0x00, 0x00};
  std::memcpy(language, und, 4);
}

// The four language bytes carry both the packed language and the 16-bit pre_defined field.
std::string MdhdBox::encoder() {
  std::string p;
  bmff_put32(p, creation_time);
  bmff_put32(p, modification_time);
  bmff_put32(p, timescale);
  bmff_put32(p, duration);
  bmff_put_bytes(p, language, 4);
  return frame_full(*this, p);
}

HdlrBox::HdlrBox() : FullBaseBox("hdlr", 0, 0) {}

std::string HdlrBox::encoder() {
  std::string p;
  bmff_put32(p, pre_defined);
  bmff_put_bytes(p, handler_type, 4);
  for (uint32_t v : reserved) bmff_put32(p, v);
  // A single terminating zero follows the name. An empty name gives just that one byte.
  p += name;
  p.push_back('\0');
  return frame_full(*this, p);
}

// ---- media headers and data references --------------------------------------------------------

VmhdBox::VmhdBox() : FullBaseBox("vmhd", 0, 1) {}

// The two 32-bit words give the 8 bytes of graphics mode and colour that follow the full box
// header.
std::string VmhdBox::encoder() {
  std::string p;
  bmff_put32(p, graphics[0]);
  bmff_put32(p, graphics[1]);
  return frame_full(*this, p);
}

SmhdBox::SmhdBox() : FullBaseBox("smhd", 0, 0) {}

// Balance and reserved give a 4-byte payload.
std::string SmhdBox::encoder() {
  std::string p;
  bmff_put16(p, balance);
  bmff_put16(p, reserved);
  return frame_full(*this, p);
}

UrlBox::UrlBox() : FullBaseBox("url ", 0, 1) {}

// The payload is empty: flag 1 in the header alone marks the media as in this file, so no location
// string follows.
std::string UrlBox::encoder() { return frame_full(*this, std::string()); }

DrefBox::DrefBox() : FullBaseBox("dref", 0, 0) {}

// entry_count is written as held, followed by the single url child.
std::string DrefBox::encoder() {
  std::string p;
  bmff_put32(p, entry_count);
  p += url.encoder();
  return frame_full(*this, p);
}

DinfBox::DinfBox() : BaseBox("dinf") {}

// The payload of dinf is just the encoded dref.
std::string DinfBox::encoder() { return frame_base(*this, dref.encoder()); }

// ---- sample entries ---------------------------------------------------------------------------

AvcCBox::AvcCBox() : BaseBox("avcC") {}

std::string AvcCBox::encoder() {
  std::string p;
  // A ready-made record takes priority: when spspps is set, sps and pps are not written at all.
  if (!spspps.empty()) {
    p = spspps;
  } else {
    // Only for users without a publisher's record; the profile bytes are fixed, players take the
    // real ones from the SPS itself.
    bmff_put8(p, 1);     // configuration_version
    bmff_put8(p, 77);    // profile: Main
    bmff_put8(p, 0);     // profile compatibility
    bmff_put8(p, 42);    // level 4.2
    bmff_put8(p, 0xFF);  // 4-byte NAL lengths
    bmff_put8(p, 0xE1);  // one SPS
    // Each parameter set is preceded by its length as a 16-bit field.
    bmff_put16(p, static_cast<uint16_t>(sps.size()));
    p += sps;
    bmff_put8(p, 0x01);  // one PPS
    bmff_put16(p, static_cast<uint16_t>(pps.size()));
    p += pps;
  }
  return frame_base(*this, p);
}

Avc1Box::Avc1Box() : BaseBox("avc1") {}

std::string Avc1Box::encoder() {
  std::string p;
  bmff_put_bytes(p, reserved1, sizeof reserved1);
  bmff_put16(p, data_reference_index);
  bmff_put16(p, pre_defined1);
  bmff_put16(p, reserved2);
  for (uint32_t v : pre_defined2) bmff_put32(p, v);
  bmff_put16(p, width);
  bmff_put16(p, height);
  bmff_put32(p, horizresolution);
  bmff_put32(p, vertresolution);
  bmff_put32(p, reserved3);
  bmff_put16(p, frame_count);
  bmff_put_bytes(p, compressorname, sizeof compressorname);
  bmff_put16(p, depth);
  // The -1 default becomes 0xFFFF when cast.
  bmff_put16(p, static_cast<uint16_t>(pre_defined3));
  // avcC follows the fixed 78-byte sample entry fields, so avc1's size includes it.
  p += avcC.encoder();
  return frame_base(*this, p);
}

DecoderSpecificInfoDescriptor::DecoderSpecificInfoDescriptor() : BaseDescriptor(5) {}

void DecoderSpecificInfoDescriptor::set_aac(const std::string& asc) {
  config = asc;
  // Padding to two bytes keeps the two index reads in get_sample_duration in range.
  if (config.size() < 2) config.resize(2, '\0');
}

std::string DecoderSpecificInfoDescriptor::encoder() { return frame_desc(*this, config); }

uint32_t DecoderSpecificInfoDescriptor::get_sample_duration() const {
  const uint8_t b0 = static_cast<uint8_t>(config[0]);
  const uint8_t b1 = static_cast<uint8_t>(config[1]);
  // The object type is the top five bits of the first byte. Example: config bytes 0x12 0x10 give
  // 0x12 >> 3 = 2, and 0x10 & 0x04 is 0, so the result is 1024.
  const int object_type = b0 >> 3;
  switch (object_type) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 6:
    case 7:
      // GASpecificConfig: frameLengthFlag follows the channel configuration.
      return (b1 & 0x04) ? 960 : 1024;
    default:
      // Other object types are reported and fall back to 1024 samples.
      diag("audio object type : %d", object_type);
      return 1024;
  }
}

DecoderConfigDescriptor::DecoderConfigDescriptor() : BaseDescriptor(4) {}

// The dsi descriptor is placed inside this descriptor's payload, so its header and bytes count in
// this length.
std::string DecoderConfigDescriptor::encoder() {
  std::string p;
  bmff_put8(p, object_type);
  bmff_put8(p, stream_type);
  // Only the low 24 bits of buffer_size are written.
  bmff_put24(p, buffer_size);
  bmff_put32(p, max_bitrate);
  bmff_put32(p, avg_bitrate);
  p += dsi.encoder();
  return frame_desc(*this, p);
}

SLConfigDescriptor::SLConfigDescriptor() : BaseDescriptor(6) {}

std::string SLConfigDescriptor::encoder() {
  std::string p;
  bmff_put8(p, predefined);
  return frame_desc(*this, p);
}

EsDescriptor::EsDescriptor() : BaseDescriptor(3) {}

// The order is ES ID, flags, decoder config, then SL config. With es_flags 0, no optional fields
// sit between the flags and the first child descriptor.
std::string EsDescriptor::encoder() {
  std::string p;
  bmff_put16(p, es_id);
  bmff_put8(p, es_flags);
  p += dcd.encoder();
  p += sl.encoder();
  return frame_desc(*this, p);
}

EsdsBox::EsdsBox() : FullBaseBox("esds", 0, 0) {}

// The whole ES descriptor tree is the payload of the full box.
std::string EsdsBox::encoder() { return frame_full(*this, es.encoder()); }

Mp4aBox::Mp4aBox() : BaseBox("mp4a") {}

std::string Mp4aBox::encoder() {
  std::string p;
  bmff_put32(p, reserved1);
  bmff_put16(p, reserved2);
  bmff_put16(p, data_reference_index);
  bmff_put32(p, reserved3[0]);
  bmff_put32(p, reserved3[1]);
  bmff_put16(p, channelcount);
  bmff_put16(p, samplesize);
  bmff_put16(p, pre_defined);
  bmff_put16(p, reserved4);
  // samplerate goes out unchanged. Example: 44100 Hz is held as 44100 << 16, which is 0xAC440000.
  bmff_put32(p, samplerate);
  p += esds.encoder();
  return frame_base(*this, p);
}

// ---- sample tables ----------------------------------------------------------------------------

StsdBox::StsdBox() : FullBaseBox("stsd", 0, 0) {}

std::string StsdBox::encoder() {
  std::string p;
  bmff_put32(p, entry_count);
  // Only the entry chosen by entry_kind is written. With STSD_ENTRY_NONE, just the count goes out.
  if (entry_kind == STSD_ENTRY_MP4A)
    p += mp4a.encoder();
  else if (entry_kind == STSD_ENTRY_AVC1)
    p += avc1.encoder();
  return frame_full(*this, p);
}

EntryCountBox::EntryCountBox(const char type[4]) : FullBaseBox(type, 0, 0) {}

// Shared by stts, stsc and stco: each writes only its count, which is 0 by default, because the
// samples are described in the fragments.
std::string EntryCountBox::encoder() {
  std::string p;
  bmff_put32(p, entry_count);
  return frame_full(*this, p);
}

StszBox::StszBox() : FullBaseBox("stsz", 0, 0) {}

// With both fields 0, no per-sample size table follows.
std::string StszBox::encoder() {
  std::string p;
  bmff_put32(p, sample_size);
  bmff_put32(p, sample_count);
  return frame_full(*this, p);
}

StblBox::StblBox() : BaseBox("stbl") {}

// The children are written in the fixed order stsd, stts, stsc, stsz, stco.
std::string StblBox::encoder() {
  std::string p = stsd.encoder();
  p += stts.encoder();
  p += stsc.encoder();
  p += stsz.encoder();
  p += stco.encoder();
  return frame_base(*this, p);
}

// ---- minf, mdia, trak -------------------------------------------------------------------------

MinfBox::MinfBox() : BaseBox("minf") {}

std::string MinfBox::encoder() {
  // Any media_kind other than BMFF_MEDIA_VIDEO, including the default 0, gets the sound header.
  std::string p = media_kind == BMFF_MEDIA_VIDEO ? vmhd.encoder() : smhd.encoder();
  p += dinf.encoder();
  p += stbl.encoder();
  return frame_base(*this, p);
}

MdiaBox::MdiaBox() : BaseBox("mdia") {}

std::string MdiaBox::encoder() {
  std::string p = mdhd.encoder();
  p += hdlr.encoder();
  p += minf.encoder();
  return frame_base(*this, p);
}

TrakBox::TrakBox() : BaseBox("trak") {}

// tkhd comes first, then mdia.
std::string TrakBox::encoder() {
  std::string p = tkhd.encoder();
  p += mdia.encoder();
  return frame_base(*this, p);
}

// ---- mvex -------------------------------------------------------------------------------------

TrexBox::TrexBox() : FullBaseBox("trex", 0, 0) {}

std::string TrexBox::encoder() {
  std::string p;
  bmff_put32(p, track_id);
  bmff_put32(p, default_sample_description_index);
  // The default duration is copied from the track's tkhd by MoovBox::add_track.
  bmff_put32(p, default_sample_duration);
  bmff_put32(p, default_sample_size);
  bmff_put32(p, default_sample_flags);
  return frame_full(*this, p);
}

MvexBox::MvexBox() : BaseBox("mvex") {}

std::string MvexBox::encoder() {
  std::string p;
  // One trex per added track, in the order the tracks were added.
  for (TrexBox& t : trex) p += t.encoder();
  return frame_base(*this, p);
}

// ---- udta -------------------------------------------------------------------------------------

DataBox::DataBox() : BaseBox("data") {}

// The text has no terminator; its length is known only from the box size.
std::string DataBox::encoder() {
  std::string p;
  bmff_put32(p, type_indicator);
  bmff_put32(p, locale);
  p += text;
  return frame_base(*this, p);
}

// The four type bytes are passed in by the caller; only the data child's text is set here.
NameBox::NameBox(const char type[4], const std::string& text) : BaseBox(type) { data.text = text; }

std::string NameBox::encoder() { return frame_base(*this, data.encoder()); }

IlstBox::IlstBox() : BaseBox("ilst") {}

std::string IlstBox::encoder() {
  std::string p;
  for (NameBox& n : names) p += n.encoder();
  return frame_base(*this, p);
}

// This hdlr keeps its empty name and so writes only a single zero byte for it.
MetaBox::MetaBox() : FullBaseBox("meta", 0, 0) { std::memcpy(hdlr.handler_type, "mdir", 4); }

std::string MetaBox::encoder() {
  std::string p = hdlr.encoder();
  p += ilst.encoder();
  return frame_full(*this, p);
}

UdtaBox::UdtaBox() : BaseBox("udta") {}

// udta holds just the meta box.
std::string UdtaBox::encoder() { return frame_base(*this, meta.encoder()); }

// ---- moov -------------------------------------------------------------------------------------

MoovBox::MoovBox() : BaseBox("moov") {
  // Each item type is the byte 0xA9 followed by three letters, built byte by byte.
  static const char nam[4] = {'\xA9', 'n', 'a', 'm'};
  static const char too[4] = {'\xA9', 't', 'o', 'o'};
  static const char cmt[4] = {'\xA9', 'c', 'm', 't'};
  udta.meta.ilst.add_name(NameBox(nam, kBmffWriterName));
  udta.meta.ilst.add_name(NameBox(too, kBmffToolName));
  udta.meta.ilst.add_name(NameBox(cmt, kBmffComment));
}

// mvhd comes first, then the tracks in insertion order, then mvex and udta.
std::string MoovBox::encoder() {
  std::string p = mvhd.encoder();
  for (TrakBox& t : traks) p += t.encoder();
  p += mvex.encoder();
  p += udta.encoder();
  return frame_base(*this, p);
}

void MoovBox::add_track(const TrakBox& trak) {
  // The track is stored as a copy, so later changes to the caller's object are not seen.
  traks.push_back(trak);
  TrexBox trex;
  trex.track_id = trak.tkhd.track_id;
  // The trex default duration is the tkhd duration at the time of adding.
  trex.default_sample_duration = trak.tkhd.duration;
  mvex.add_trex(trex);
  // The counter rises by one per call whatever track ID the track holds.
  ++mvhd.next_track_id;
}
