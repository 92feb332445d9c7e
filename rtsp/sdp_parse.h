#pragma once
// The session description of one RTSP stream (RFC 4566 line syntax): read from the body of an
// ANNOUNCE, or written from a stream's RTMP sequence headers, and serialised for every DESCRIBE.
// The getters pull out what the RTP conversion needs: H.264 (RFC 6184) and H.265 (RFC 7798)
// parameter sets, and the AAC clock rate, channels, AudioSpecificConfig and AU-header size of an
// mpeg4-generic AAC-hbr track (RFC 3640). Plain values over strings: no I/O, no shared state.
#include <cstdint>
#include <string>
#include <vector>

// One line: the key before the first "=", and the rest split at every single space (two adjacent
// spaces give an empty item, a leading space an empty first item; a trailing space adds nothing).
struct sdp_value {
  std::string key;
  std::vector<std::string> items;

  // The payload type of an rtpmap line ("rtpmap:96" gives 96), or 0.
  int get_payload() const;
  // The encoding name of an rtpmap line ("H264/90000" gives "H264"), or an empty text.
  std::string get_mediatype() const;
  // key "=" items joined by single spaces, CR LF.
  std::string encoder() const;
  bool empty() const { return key.empty() && items.empty(); }
};

// One media section: its media type (first item of the m line) and its lines, m line first.
struct sdp_media_s {
  std::string media_type;
  std::vector<sdp_value> lines;

  // The first attribute line ("a") whose first item contains `name`. Returns -1 whatever it finds:
  // callers look at the output.
  int get_attr(const std::string& name, sdp_value& out) const;
  std::string encoder() const;
};

class CSdpParse {
 public:
  CSdpParse() = default;
  virtual ~CSdpParse() = default;
  CSdpParse(const CSdpParse&) = default;
  CSdpParse& operator=(const CSdpParse&) = default;

  // Adds the lines of a description (nothing is cleared first). 0, or -1 at the first line that
  // has no "=" or nothing after it; the lines before it stay. Only CR LF ends a line: a last line
  // without one is not read.
  int putData(const std::string& text);

  // A copy of the first section of that media type: 0, or -1 when there is none.
  int getMedia(const std::string& media_type, sdp_media_s& out) const;
  // H.264 SPS and PPS (raw bytes) from sprop-parameter-sets: -1 without a video section, -2 when
  // the parameter is there but its first set is not an SPS or a listed PPS is not base64 (`why`
  // if given says which), else 0 (outputs unchanged when the parameter is missing). Format
  // parameters are read by name, whether ";" separates them with a blank or without.
  int getSpsPps(std::string& sps, std::string& pps, std::string* why = nullptr) const;
  // H.265 VPS, SPS and PPS from sprop-vps/sps/pps: -1 without a video section, -2 without an
  // fmtp line, else 0.
  int getVpsSpsPps(std::string& vps, std::string& sps, std::string& pps) const;
  // AAC clock rate and channels from the MPEG4-GENERIC rtpmap: -1 without an audio section,
  // else 0 (both 0 when the rtpmap names no rate).
  int getAudioTag(uint32_t& rate, uint16_t& channels) const;
  // The whole AudioSpecificConfig ("config=" in hex, read by audio_specific_config_from_hex): -1
  // without an audio section, -2 without an fmtp line, -3 when the value is not a complete
  // config (`config` then empty, `why` if given says what is wrong), else 0 (`config` unchanged
  // without a config parameter).
  int getAudioSpecificConfig(std::string& config, std::string* why = nullptr) const;
  // sizelength + indexlength of the audio fmtp line in bits (the AU-header size); 0 without fmtp,
  // -1 without an audio section. Other AU-header fields (names with "length") are logged as not
  // supported.
  int getAuLength() const;

  // Writing a description for a stream published over RTMP.
  void init_common(const std::string& host);
  void init_audio(uint16_t payload, uint32_t rate, uint16_t channels,
                  const std::string& config_hex);
  void init_h264(uint16_t payload, const std::string& sps, const std::string& pps);
  void init_h265(uint16_t payload, const std::string& vps, const std::string& sps,
                 const std::string& pps);

  // The whole description: session lines v, o, s, c, t (lines never set are left out), the other
  // session-level lines, then the media sections.
  std::string encoder() const;
  std::string encoder_common() const;
  std::string encoder_medias() const;

  // The session lines, open to the hub, which rewrites the address and name items of an announced
  // description before serving it.
  sdp_value v_line, o_line, s_line, c_line, t_line;
  std::vector<sdp_value> others;
  std::vector<sdp_media_s> medias;

 private:
  // The first fmtp / rtpmap line of the first section of a media type; false without a section.
  bool first_attr(const std::string& media_type, const std::string& attr, sdp_value& line) const;
};
