// Our own protocol control messages, stream metadata and statistics texts for an RTMP session. Incoming control messages are read by rtmp_control.cpp.
#include <cstdio>
#include <cstring>

#include "hub_ports/hub_ports.h"
#include "rtmp/rtmp_control.h"
#include "rtmp/rtmp_log_framing.h"
#include "rtmp/rtmp_protocol.h"
#include "rtmp/rtmp_session.h"
#include "runtime/auto_lock.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/diag_gate.h"
#include "config/rtmp_config.h"
#include "runtime/time_text.h"

namespace {

// What we announce as window acknowledgement size and peer bandwidth.
constexpr uint32_t kWindowSize = 5000000;
constexpr uint8_t kLimitDynamic = 2;

std::string be32_text(uint32_t v) {
  char b[4];
  write_be32(b, v);
  return std::string(b, 4);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Outgoing control messages

void RTMPSession::send_winacksize() {
  put_rtmp(rtmp_msg::kWinAckSize, 0, be32_text(kWindowSize), 0, rtmp_csid::kControl);
}

void RTMPSession::send_bandwidth() {
  put_rtmp(rtmp_msg::kPeerBandwidth, 0, be32_text(kWindowSize) + static_cast<char>(kLimitDynamic),
           0, rtmp_csid::kControl);
}

void RTMPSession::send_chunksize() {
  // The announcement itself still goes out at the old size; everything after it at the new one.
  put_rtmp(rtmp_msg::kSetChunkSize, 0, be32_text(RTMPConfig::mOutChunkSize), 0,
           rtmp_csid::kControl);
  set_out_chunk_size(RTMPConfig::mOutChunkSize);
}

void RTMPSession::send_player_chunksize() {
  if (player_chunk_ || out_chunk_size >= kPlayerChunkSize) return;
  player_chunk_ = true;
  // Ahead of the frame it starts at, which the log holds already.
  header_offer_ = true;
  put_rtmp(rtmp_msg::kSetChunkSize, 0, be32_text(kPlayerChunkSize), 0, rtmp_csid::kControl);
  header_offer_ = false;
  set_out_chunk_size(kPlayerChunkSize);
}

void RTMPSession::send_onbwdone() {
  RtmpEncoder enc;
  AMF_Utils::amf_write(enc, "onBWDone");
  AMF_Utils::amf_write(enc, 0.0);
  AMF_Utils::amf_write_null(enc);
  put_rtmp(rtmp_msg::kAmf0Command, 0, enc.buf, 0, rtmp_csid::kCommand);
}

void RTMPSession::send_streambegin(bool begin) {
  put_rtmp(rtmp_msg::kUserControl, 0,
           rtmp_user_control(begin ? rtmp_uc::kStreamBegin : rtmp_uc::kStreamEof, kRtmpMediaStream),
           0, rtmp_csid::kControl);
}

void RTMPSession::send_ping() {
  if (get_socket() == nullptr && listener_ == nullptr) return;  // no connection to ask
  // A publisher that keeps sending is alive; only a silent one is asked.
  const uint32_t silence = RTMPConfig::mHeartbeat * 60000u;
  if (static_cast<uint32_t>(active.duration()) < silence) return;
  put_rtmp(rtmp_msg::kUserControl, 0,
           rtmp_user_control(rtmp_uc::kPingRequest, Brennavoltique::TimeDuration(true).toToken()),
           0, rtmp_csid::kControl);
  active.reset();
}

int RTMPSession::put_rtmp(uint8_t type, const std::string& payload, uint64_t timestamp) {
  if (type != rtmp_msg::kAudio && type != rtmp_msg::kVideo) {
    RTMPParse::put_metadata(payload);
    return 0;
  }
  // A sequence header, on its medium's chunk stream: ahead of the frame being offered.
  header_offer_ = true;
  put_rtmp(type, kRtmpMediaStream, payload, timestamp,
           type == rtmp_msg::kAudio ? rtmp_csid::kAudio : rtmp_csid::kVideo);
  header_offer_ = false;
  return 0;
}

const LogFraming* RTMPSession::log_framing() { return &rtmp_log_framing(); }

// ---------------------------------------------------------------------------------------------
// Media and metadata

void RTMPSession::handle_media(RtmpMessage* msg) {
  const bool audio = msg->type_id == rtmp_msg::kAudio;
  if (kind_ != kRolePublisher) fail(audio ? " not a publisher(audio)" : " not a publisher(video)");
  // The scheduler's clock: a turn behind at most, which a silence of seconds does not notice.
  media_at_ = st_utime_last_clock();
  if (msg->stream_id != kRtmpMediaStream) {
    diag_gated(&peer_lines, audio ? "%s substream %d audio data" : "%s substream %d video data",
               get_info(false).c_str(), static_cast<int>(msg->stream_id));
    return;
  }
  if (!publisher_registered_ || !hub_link) return;
  SharedBuffer* body = msg->body;
  body->set_message_header(msg->type_id, static_cast<uint32_t>(body->size()), kRtmpMediaStream,
                           msg->timestamp);
  // Consumers that keep the body take references of their own; the reader lets go of its one.
  if (audio)
    hub_link->dispatch_audio(body);
  else
    hub_link->dispatch_video(body);
}

void RTMPSession::handle_amfmeta(RtmpMessage* msg) {
  RtmpDecoder dec;
  dec.context = "msg_amf_meta";
  if (msg->body->size() > 0)
    dec.buf.assign(reinterpret_cast<const char*>(msg->body->data()), msg->body->size());
  const std::string name = AMF_Utils::amf_load_string(dec);
  if (msg->stream_id != kRtmpMediaStream) {
    diag_gated(&peer_lines, "%s amf_meta1 %s %d", get_info(false).c_str(),
               loggable_stream(name).c_str(), static_cast<int>(msg->stream_id));
    return;
  }
  if (name == "@setDataFrame")
    handle_setdataframe(msg, dec);
  else if (name == "onMetaData")
    handle_onmetadata(msg, dec);
  else
    diag_gated(&peer_lines, "%s amf_meta0 %s", get_info(false).c_str(),
               loggable_stream(name).c_str());
}

void RTMPSession::read_metadata(RtmpDecoder& dec) {
  if (dec.pos >= dec.buf.size()) return;
  const uint8_t marker = amf_peek_byte(dec);
  if (marker == 0x08)
    metadata_ = AMF_Utils::amf_load_ecma(dec);
  else if (marker == 0x03)
    metadata_ = AMF_Utils::amf_load_object(dec);
}

void RTMPSession::handle_setdataframe(RtmpMessage* msg, RtmpDecoder& dec) {
  if (kind_ != kRolePublisher) fail(" not a publisher(setdataframe)");
  if (AMF_Utils::amf_load_string(dec) != "onMetaData") fail(" can only set metadata");
  handle_onmetadata(msg, dec);
}

void RTMPSession::handle_onmetadata(RtmpMessage* msg, RtmpDecoder& dec) {
  read_metadata(dec);
  // The hub re-sends the publisher's metadata to every consumer; only the stream's registered
  // publisher may make it do so.
  if (publisher_registered_ && hub_link) hub_link->dispatch_meta(msg->body);
}

// ---------------------------------------------------------------------------------------------
// Statistics texts

std::string RTMPSession::get_info(bool detail) {
  char self[32];
  snprintf(self, sizeof self, "%p", static_cast<void*>(this));
  if (!detail) return get_type() + "(obj: " + self + ", ip: " + get_host() + ")";

  size_t queued = 0, large = 0, small = 0;
  queue_stats(queued, large, small);
  std::string text = get_type() + "(obj: " + self + ", ip: " + get_host() +
                     ", queue: " + std::to_string(queued) + "+" + std::to_string(large) + "+" +
                     std::to_string(small);
  if (kind_ == kRolePlayer) return text + ", time: " + std::to_string(process_ms) + "ms)";
  const bool h264 = hub_link && hub_link->get_video_codec() == 7;
  return text + ", vcodec: " + (h264 ? "h264" : "h265") + ")";
}

std::string RTMPSession::get_duration() { return format_duration_ms(watch_.duration()); }

std::string RTMPSession::get_rate() { return in_rate_.display(); }
