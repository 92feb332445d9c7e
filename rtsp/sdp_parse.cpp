/*
 * Reads SDP text into session-level lines and per-media line lists, pulls codec setup out of them,
 * and builds the SDP that describes a stream. putData splits each line at "=" and on blanks into
 * an sdp_value, files session lines before the first "m=" line, and files every later line under
 * the last media. The get* methods find a media by type and its first matching attribute, then
 * read fmtp or rtpmap parameters. For writing, init_common sets the session lines, init_audio,
 * init_h264 or init_h265 add media, and encoder emits session lines then medias.
 */
#include "rtsp/sdp_parse.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

#include "media/audio_specific_config.h"
#include "media/codec_config.h"
#include "media/nal_units.h"
#include "runtime/base64.h"
#include "runtime/diag.h"
#include "runtime/str_utils.h"

namespace {

const char kSdpLineEnd[] = "\r\n";
// How much of a refused config value a reason quotes: enough to recognise it, never a whole line.
constexpr size_t kMaxConfigEcho = 32;
// An SPS holds at least its NAL header, profile, constraint flags and level.
constexpr size_t kMinSpsBytes = 4;

// atoi without its undefined overflow: the leading decimal number, 0 without one, held in
// [lo, hi].
long leading_number(const std::string& text, long lo, long hi) {
  // strtol saturates on overflow and stops at the first non-digit, so "90000/2" reads 90000 and
  // "abc" reads 0 before the clamp.
  long v = strtol(text.c_str(), nullptr, 10);
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

sdp_value make_line(const std::string& key, std::vector<std::string> items) {
  sdp_value v;
  v.key = key;
  v.items = std::move(items);
  return v;
}

// One format parameter: its name in lower case, its value, and the parameter as written.
struct fmtp_param {
  std::string first;
  std::string second;
  std::string text;
};

// The parameters of an fmtp line, in order. Parameters are separated by ";" with or without a
// blank after it, so they are read across items: "a; b=1" and "a;b=1" give the same parameters.
// Names compare case-insensitively.
std::vector<fmtp_param> fmtp_params(const sdp_value& fmtp) {
  std::vector<fmtp_param> out;
  // Item 0 is "fmtp:<pt>" and is skipped; empty pieces, such as those left by a trailing ";", are
  // dropped.
  for (size_t i = 1; i < fmtp.items.size(); ++i) {
    std::vector<std::string> pieces;
    split_string(fmtp.items[i], ";", pieces);
    for (const auto& piece : pieces) {
      if (piece.empty()) continue;
      const size_t eq = piece.find('=');
      std::string name = piece.substr(0, eq);
      to_lower(name);
      // Only the name is lowered and the value keeps its case; a parameter without "=" has an
      // empty value.
      out.push_back({name, eq == std::string::npos ? std::string() : piece.substr(eq + 1), piece});
    }
  }
  return out;
}

// The first of a comma-separated list of base64 parameter sets, decoded.
std::string first_parameter_set(const std::string& list) {
  const size_t comma = list.find(',');
  // Only the text before the first comma is decoded, so "X,Y" yields the bytes of X.
  return decodeBase64(comma == std::string::npos ? list : list.substr(0, comma));
}

// The first `n` characters of a peer's text for a reply or a log line: anything but printable
// ASCII becomes "?", so the text cannot end a line or a header early.
std::string printable_head(const std::string& text, size_t n) {
  std::string out = text.substr(0, n);
  // char may be signed, so bytes above 0x7E can read as negative; the two tests together turn
  // every non-ASCII byte into "?".
  for (char& c : out)
    if (c < 0x20 || c > 0x7E) c = '?';
  return out;
}

// Case-insensitive search (ASCII), as encoding names are compared.
size_t find_nocase(const std::string& text, const std::string& what) {
  if (what.empty() || text.size() < what.size()) return std::string::npos;
  for (size_t i = 0; i + what.size() <= text.size(); ++i)
    if (strncasecmp(text.c_str() + i, what.c_str(), what.size()) == 0) return i;
  return std::string::npos;
}

}  // namespace

// ---- sdp_value ----------------------------------------------------------------------------------

int sdp_value::get_payload() const {
  for (const auto& item : items) {
    // The first item containing "rtpmap" decides: "rtpmap:96" gives 96, while an item with no ":"
    // or with several gives 0 without looking further.
    if (item.find("rtpmap") == std::string::npos) continue;
    std::vector<std::string> pieces;
    split_string(item, ":", pieces);
    if (pieces.size() != 2) return 0;
    return static_cast<int>(leading_number(pieces[1], INT_MIN, INT_MAX));
  }
  return 0;
}

std::string sdp_value::get_mediatype() const {
  // Only for a line whose first item is the rtpmap: "H264/90000" gives "H264", and an item without
  // "/" comes back whole.
  if (items.size() < 2 || items[0].find("rtpmap") == std::string::npos) return std::string();
  const size_t slash = items[1].find('/');
  return slash == std::string::npos ? items[1] : items[1].substr(0, slash);
}

std::string sdp_value::encoder() const {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += ' ';
    joined += item;
  }
  return key + "=" + joined + kSdpLineEnd;
}

// ---- sdp_media_s --------------------------------------------------------------------------------

int sdp_media_s::get_attr(const std::string& name, sdp_value& out) const {
  for (const auto& line : lines) {
    if (line.key == "a" && !line.items.empty() && line.items[0].find(name) != std::string::npos) {
      out = line;
      break;
    }
  }
  return -1;
}

std::string sdp_media_s::encoder() const {
  std::string out;
  for (const auto& line : lines) out += line.encoder();
  return out;
}

// ---- CSdpParse: reading -------------------------------------------------------------------------

int CSdpParse::putData(const std::string& text) {
  // Lines end in CRLF, but many encoders write a bare LF, and the last line may have no end at
  // all: each is a line. Empty lines at the end are nothing.
  size_t pos = 0;
  for (;;) {
    // When only CR and LF remain, the trailing blank lines end the text with success. A blank line
    // in the middle does not stop here; it reaches the "=" test and fails the whole text.
    if (text.find_first_not_of("\r\n", pos) == std::string::npos) return 0;
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    size_t end = eol;
    if (end > pos && text[end - 1] == '\r') --end;
    const std::string line = text.substr(pos, end - pos);
    // On a last line with no end, pos stays at the size and the next pass returns 0.
    pos = eol < text.size() ? eol + 1 : eol;
    const size_t eq = line.find('=');
    // A line needs a key and at least one character after "="; otherwise the result is -1, and the
    // lines read so far stay in place.
    if (eq == std::string::npos || eq + 1 >= line.size()) return -1;
    sdp_value value;
    value.key = line.substr(0, eq);
    split_string(line.substr(eq + 1), " ", value.items);
    // An "m" line opens a media, and from then on every line, v, o, s, c and t included, belongs
    // to the last media.
    if (value.key == "m") {
      sdp_media_s media;
      media.media_type = value.items.empty() ? std::string() : value.items[0];
      media.lines.push_back(std::move(value));
      medias.push_back(std::move(media));
    } else if (!medias.empty()) {
      medias.back().lines.push_back(std::move(value));
    } else if (value.key == "v") {
      v_line = std::move(value);
    } else if (value.key == "o") {
      o_line = std::move(value);
    } else if (value.key == "s") {
      s_line = std::move(value);
    } else if (value.key == "c") {
      c_line = std::move(value);
    } else if (value.key == "t") {
      t_line = std::move(value);
    } else {
      others.push_back(std::move(value));
    }
  }
}

int CSdpParse::getMedia(const std::string& media_type, sdp_media_s& out) const {
  for (const auto& m : medias) {
    // The first media of the type is copied out; a second one of the same type is never returned.
    if (m.media_type == media_type) {
      out = m;
      return 0;
    }
  }
  return -1;
}

bool CSdpParse::first_attr(const std::string& media_type, const std::string& attr,
                           sdp_value& line) const {
  for (const auto& m : medias) {
    // Only the first media of the type is searched, and its first "a" line whose first item
    // contains `attr` wins, so "fmtp" matches "fmtp:96". If that media lacks the attribute, later
    // medias of the type are not tried.
    if (m.media_type != media_type) continue;
    for (const auto& l : m.lines) {
      if (l.key == "a" && !l.items.empty() && l.items[0].find(attr) != std::string::npos) {
        line = l;
        return true;
      }
    }
    return false;
  }
  return false;
}

int CSdpParse::getSpsPps(std::string& sps, std::string& pps, std::string* why) const {
  sdp_media_s video;
  if (getMedia("video", video) < 0) return -1;
  sdp_value fmtp;
  // Returns -1 without video, and 0 without an fmtp or without sprop-parameter-sets, leaving `sps`
  // and `pps` as they were.
  if (!first_attr("video", "fmtp", fmtp)) return 0;
  for (const auto& param : fmtp_params(fmtp)) {
    if (param.first != "sprop-parameter-sets") continue;
    // SPS, then PPS; a further PPS is not used. A set that is listed must decode: one that does
    // not would reach players as an empty or garbled configuration.
    const size_t comma = param.second.find(',');
    // The SPS is all the text before the first comma and the PPS is the first set after it, so
    // "A,B,C" gives A and B.
    const std::string sps_text = param.second.substr(0, comma);
    const std::string pps_text =
        comma == std::string::npos ? std::string() : param.second.substr(comma + 1);
    sps = decodeBase64(sps_text);
    pps = first_parameter_set(pps_text);
    const char* wrong = nullptr;
    // The SPS needs at least four bytes and a NAL header that says SPS. An empty PPS text is
    // allowed, but a listed one that decodes to nothing is not.
    if (sps.size() < kMinSpsBytes || nal_type(CODEC_H264, static_cast<uint8_t>(sps[0])) != kH264NalSps)
      wrong = "no SPS";
    else if (!pps_text.empty() && pps.empty())
      wrong = "a PPS that is not base64";
    if (wrong == nullptr) return 0;
    if (why) *why = std::string("sprop-parameter-sets with ") + wrong;
    // Only the first sprop-parameter-sets counts: valid or not, it ends the search.
    return -2;
  }
  return 0;
}

int CSdpParse::getVpsSpsPps(std::string& vps, std::string& sps, std::string& pps) const {
  sdp_media_s video;
  if (getMedia("video", video) < 0) return -1;
  sdp_value fmtp;
  // Unlike getSpsPps, a missing fmtp gives -2. A set that is absent leaves its output untouched,
  // and a repeated parameter overwrites the earlier value.
  if (!first_attr("video", "fmtp", fmtp)) return -2;
  for (const auto& param : fmtp_params(fmtp)) {
    if (param.first == "sprop-vps")
      vps = first_parameter_set(param.second);
    else if (param.first == "sprop-sps")
      sps = first_parameter_set(param.second);
    else if (param.first == "sprop-pps")
      pps = first_parameter_set(param.second);
  }
  return 0;
}

int CSdpParse::getAudioTag(uint32_t& rate, uint16_t& channels) const {
  sdp_media_s audio;
  if (getMedia("audio", audio) < 0) return -1;
  // Both are reset first, so 0 comes back with zero rate and channels when there is no rtpmap or
  // its encoding is not MPEG4-GENERIC.
  rate = 0;
  channels = 0;
  sdp_value rtpmap;
  if (!first_attr("audio", "rtpmap", rtpmap)) return 0;
  for (const auto& item : rtpmap.items) {
    const size_t at = find_nocase(item, "MPEG4-GENERIC");
    if (at == std::string::npos) continue;
    std::vector<std::string> pieces;
    split_string(item.substr(at), "/", pieces);
    // "MPEG4-GENERIC/44100/2" gives 44100 Hz and 2 channels; "MPEG4-GENERIC/48000" gives 48000 and
    // defaults to 1 channel.
    if (pieces.size() >= 3) {
      rate = static_cast<uint32_t>(leading_number(pieces[1], 0, INT_MAX));
      channels = static_cast<uint16_t>(leading_number(pieces[2], 0, 0xFFFF));
    } else if (pieces.size() == 2) {
      rate = static_cast<uint32_t>(leading_number(pieces[1], 0, INT_MAX));
      channels = 1;
    }
    break;
  }
  return 0;
}

int CSdpParse::getAudioSpecificConfig(std::string& config, std::string* why) const {
  sdp_media_s audio;
  if (getMedia("audio", audio) < 0) return -1;
  sdp_value fmtp;
  // Returns -1 without audio, -2 without an fmtp, 0 when the fmtp has no config (leaving `config`
  // untouched), and -3 when the hex is refused.
  if (!first_attr("audio", "fmtp", fmtp)) return -2;
  for (const auto& param : fmtp_params(fmtp)) {
    if (param.first != "config") continue;
    // The whole configuration goes on to every output: HE-AAC, explicit rates and AAC-ELD do not
    // fit in two bytes, and a cut one makes players refuse the stream.
    std::string reason;
    if (!audio_specific_config_from_hex(param.second, config, reason)) {
      // The reason quotes at most 32 characters of the peer's value, made printable, so it cannot
      // break a reply or a log line.
      if (why) *why = "config=" + printable_head(param.second, kMaxConfigEcho) + ": " + reason;
      return -3;
    }
    return 0;
  }
  return 0;
}

int CSdpParse::getAuLength() const {
  sdp_media_s audio;
  if (getMedia("audio", audio) < 0) return -1;
  sdp_value fmtp;
  if (!first_attr("audio", "fmtp", fmtp)) return 0;
  int total = 0;
  for (const auto& param : fmtp_params(fmtp)) {
    // Sums the AU header's size and index bits, so sizelength=13 and indexlength=3 give 16.
    // indexdeltalength is neither counted nor logged; any other parameter with "length" in its
    // name is logged and left out of the sum.
    if (param.first == "sizelength" || param.first == "indexlength")
      total += static_cast<int>(leading_number(param.second, 0, 0xFFFF));
    else if (param.first != "indexdeltalength" && param.first.find("length") != std::string::npos)
      diag("sdp aac au header %s no support", param.text.c_str());
  }
  return total;
}

// ---- CSdpParse: writing -------------------------------------------------------------------------

void CSdpParse::init_common(const std::string& host) {
  v_line = make_line("v", {"0"});
  o_line = make_line("o", {"-", "0", "0", "IN", "IP4", host});
  s_line = make_line("s", {"morvalentix"});
  c_line = make_line("c", {"IN", "IP4", host});
  t_line = make_line("t", {"0", "0"});
}

void CSdpParse::init_audio(uint16_t payload, uint32_t rate, uint16_t channels,
                           const std::string& config_hex) {
  const std::string pt = std::to_string(payload);
  sdp_media_s media;
  media.media_type = "audio";
  // Port 0 in m=; the rtpmap carries rate and channels in the form getAudioTag reads back.
  media.lines.push_back(make_line("m", {"audio", "0", "RTP/AVP", pt}));
  media.lines.push_back(make_line("a", {"rtpmap:" + pt, "MPEG4-GENERIC/" + std::to_string(rate) +
                                                            "/" + std::to_string(channels)}));
  // Every parameter but the last ends in ";", so the blank-joined line reads "streamtype=5;
  // profile-level-id=15; ..." and fmtp_params parses it back. sizelength 13 plus indexlength 3
  // makes the 16-bit AU header that getAuLength reports.
  media.lines.push_back(make_line(
      "a", {"fmtp:" + pt, "streamtype=5;", "profile-level-id=15;", "mode=AAC-hbr;",
            "sizelength=13;", "indexlength=3;", "indexdeltalength=3;", "config=" + config_hex}));
  // Audio is control streamid=1 and is appended. Video is streamid=0 and is put at the front by
  // init_h264 and init_h265, so video is listed first whatever the call order.
  media.lines.push_back(make_line("a", {"control:streamid=1"}));
  medias.push_back(std::move(media));
}

void CSdpParse::init_h264(uint16_t payload, const std::string& sps, const std::string& pps) {
  const std::string pt = std::to_string(payload);
  std::string profile;
  AvcProfileLevel pl;
  if (avc_profile_level(reinterpret_cast<const uint8_t*>(sps.data()), sps.size(), pl))
    profile = format_string("%02X%02X%02X", pl.profile, pl.compatibility, pl.level);
  sdp_media_s media;
  media.media_type = "video";
  media.lines.push_back(make_line("m", {"video", "0", "RTP/AVP", pt}));
  media.lines.push_back(make_line("a", {"rtpmap:" + pt, "H264/90000"}));
  media.lines.push_back(
      make_line("a", {"fmtp:" + pt, "packetization-mode=1;",
                      "sprop-parameter-sets=" + encodeBase64(sps) + "," + encodeBase64(pps) + ";",
                      "profile-level-id=" + profile + ";"}));
  media.lines.push_back(make_line("a", {"control:streamid=0"}));
  medias.insert(medias.begin(), std::move(media));
}

void CSdpParse::init_h265(uint16_t payload, const std::string& vps, const std::string& sps,
                          const std::string& pps) {
  const std::string pt = std::to_string(payload);
  sdp_media_s media;
  media.media_type = "video";
  media.lines.push_back(make_line("m", {"video", "0", "RTP/AVP", pt}));
  media.lines.push_back(make_line("a", {"rtpmap:" + pt, "H265/90000"}));
  media.lines.push_back(
      make_line("a", {"fmtp:" + pt, "sprop-vps=" + encodeBase64(vps) + ";",
                      "sprop-sps=" + encodeBase64(sps) + ";", "sprop-pps=" + encodeBase64(pps)}));
  media.lines.push_back(make_line("a", {"control:streamid=0"}));
  medias.insert(medias.begin(), std::move(media));
}

std::string CSdpParse::encoder_common() const {
  std::string out;
  // Session lines go out in v, o, s, c, t order, skipping any that report empty, then the others
  // in the order read, so the input's line order is not kept.
  for (const sdp_value* line : {&v_line, &o_line, &s_line, &c_line, &t_line})
    if (!line->empty()) out += line->encoder();
  for (const auto& line : others) out += line.encoder();
  return out;
}

std::string CSdpParse::encoder_medias() const {
  std::string out;
  for (const auto& m : medias) out += m.encoder();
  return out;
}

std::string CSdpParse::encoder() const { return encoder_common() + encoder_medias(); }
