// Protocol control messages, stream metadata, statistics texts and the FLV injection of the RTSP
// side for an RTMP session.
#include <cstdio>
#include <cstring>

#include "rtmp/hub_ports.h"
#include "rtmp/rtmp_session.h"
#include "runtime/auto_lock.h"
#include "runtime/byte_order.h"
#include "runtime/diag.h"
#include "runtime/rtmp_config.h"
#include "runtime/time_text.h"

namespace {

constexpr uint8_t kMsgSetChunkSize = 1;
constexpr uint8_t kMsgUserControl = 4;
constexpr uint8_t kMsgWinAckSize = 5;
constexpr uint8_t kMsgPeerBandwidth = 6;
constexpr uint8_t kMsgAudio = 8;
constexpr uint8_t kMsgVideo = 9;
constexpr uint8_t kMsgAmf0Command = 20;

constexpr int kCsidControl = 2;
constexpr int kCsidCommand = 3;
constexpr int kCsidAudioHeader = 6;
constexpr int kCsidVideoHeader = 7;

// What we announce as window acknowledgement size and peer bandwidth.
constexpr uint32_t kWindowSize = 5000000;
constexpr uint8_t kLimitDynamic = 2;

// User control events.
constexpr uint16_t kStreamBegin = 0;
constexpr uint16_t kStreamEof = 1;
constexpr uint16_t kPingRequest = 6;
constexpr uint16_t kPingResponse = 7;

// The only message stream that carries a publisher's media or a player's stream.
constexpr uint32_t kMediaStream = 1;

std::string be32_text(uint32_t v) {
    char b[4];
    write_be32(b, v);
    return std::string(b, 4);
}

std::string user_control(uint16_t event, uint32_t value) {
    char b[6];
    b[0] = static_cast<char>(event >> 8);
    b[1] = static_cast<char>(event);
    write_be32(b + 2, value);
    return std::string(b, 6);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Outgoing control messages

void RTMPSession::send_winacksize() {
    put_rtmp(kMsgWinAckSize, 0, be32_text(kWindowSize), 0, kCsidControl);
}

void RTMPSession::send_bandwidth() {
    put_rtmp(kMsgPeerBandwidth, 0, be32_text(kWindowSize) + static_cast<char>(kLimitDynamic), 0,
             kCsidControl);
}

void RTMPSession::send_chunksize() {
    // The announcement itself still goes out at the old size; everything after it at the new one.
    put_rtmp(kMsgSetChunkSize, 0, be32_text(RTMPConfig::mOutChunkSize), 0, kCsidControl);
    set_out_chunk_size(RTMPConfig::mOutChunkSize);
}

void RTMPSession::send_onbwdone() {
    RtmpEncoder enc;
    AMF_Utils::amf_write(enc, "onBWDone");
    AMF_Utils::amf_write(enc, 0.0);
    AMF_Utils::amf_write_null(enc);
    put_rtmp(kMsgAmf0Command, 0, enc.buf, 0, kCsidCommand);
}

void RTMPSession::send_streambegin(bool begin) {
    put_rtmp(kMsgUserControl, 0, user_control(begin ? kStreamBegin : kStreamEof, kMediaStream), 0,
             kCsidControl);
}

void RTMPSession::send_responsepong(uint64_t value) {
    put_rtmp(kMsgUserControl, 0, user_control(kPingResponse, static_cast<uint32_t>(value)), 0,
             kCsidControl);
}

void RTMPSession::send_ping() {
    if (is_rtsp()) return;
    // A publisher that keeps sending is alive; only a silent one is asked.
    const uint32_t silence = RTMPConfig::mHeartbeat * 60000u;
    if (static_cast<uint32_t>(m_active.duration()) < silence) return;
    put_rtmp(kMsgUserControl, 0, user_control(kPingRequest, Brennavoltique::TimeDuration(true).toToken()),
             0, kCsidControl);
    m_active.reset();
}

void RTMPSession::send_aachdr(const std::string& header, uint64_t timestamp) {
    put_rtmp(kMsgAudio, kMediaStream, header, timestamp, kCsidAudioHeader);
}

void RTMPSession::send_spspps(const std::string& header, uint64_t timestamp) {
    put_rtmp(kMsgVideo, kMediaStream, header, timestamp, kCsidVideoHeader);
}

// ---------------------------------------------------------------------------------------------
// Incoming control messages. A short body is a broken peer and ends the connection.

void RTMPSession::handle_chunksize(RtmpMessage* msg) {
    const uint64_t size = msg->body->size();
    if (size < 4) {
        diag("pos1%d, %d", 0, static_cast<int>(size));
        fail(" not enough data(set chunk size)");
    }
    const uint32_t chunk = read_be32(msg->body->data());
    // A chunk size of 0 would stall the reader on the first chunk for ever.
    if (!set_in_chunk_size(chunk)) fail(" bad chunk size(" + std::to_string(chunk) + ")");
}

void RTMPSession::handle_ack(RtmpMessage* msg) {
    if (msg->body->size() < 4) fail(" not enough data(acknowledgement)");
    m_ack_bytes = read_be32(msg->body->data());
}

void RTMPSession::handle_usercontrol(RtmpMessage* msg) {
    if (msg->body->size() < 6) fail(" not enough data(ucme)");
    const uint8_t* p = msg->body->data();
    if (read_be16(p) == kPingRequest) send_responsepong(read_be32(p + 2));
}

void RTMPSession::handle_winacksize(RtmpMessage* msg) {
    if (msg->body->size() < 4) fail(" not enough data(winacksize)");
}

// ---------------------------------------------------------------------------------------------
// Media and metadata

void RTMPSession::handle_media(RtmpMessage* msg, bool& kept) {
    const bool audio = msg->type_id == kMsgAudio;
    if (m_kind != kRolePublisher) fail(audio ? " not a publisher(audio)" : " not a publisher(video)");
    if (msg->stream_id != kMediaStream) {
        diag(audio ? "%s substream %d audio data" : "%s substream %d video data",
             get_info(false).c_str(), static_cast<int>(msg->stream_id));
        return;
    }
    if (!m_publisher_registered || !m_app) return;
    SharedBuffer* body = msg->body;
    body->set_message_header(msg->type_id, static_cast<uint32_t>(body->size()), kMediaStream,
                             msg->timestamp);
    kept = audio ? m_app->dispatch_audio(body) : m_app->dispatch_video(body);
}

void RTMPSession::handle_amfmeta(RtmpMessage* msg) {
    RtmpDecoder dec;
    dec.context = "msg_amf_meta";
    if (msg->body->size() > 0)
        dec.buf.assign(reinterpret_cast<const char*>(msg->body->data()), msg->body->size());
    const std::string name = AMF_Utils::amf_load_string(dec);
    if (msg->stream_id != kMediaStream) {
        diag("%s amf_meta1 %s %d", get_info(false).c_str(), name.c_str(),
             static_cast<int>(msg->stream_id));
        return;
    }
    if (name == "@setDataFrame")
        handle_setdataframe(msg, dec);
    else if (name == "onMetaData")
        handle_onmetadata(msg, dec);
    else
        diag("%s amf_meta0 %s", get_info(false).c_str(), name.c_str());
}

void RTMPSession::read_metadata(RtmpDecoder& dec) {
    if (dec.pos >= dec.buf.size()) return;
    const uint8_t marker = amf_peek_byte(dec);
    if (marker == 0x08)
        m_metadata = AMF_Utils::amf_load_ecma(dec);
    else if (marker == 0x03)
        m_metadata = AMF_Utils::amf_load_object(dec);
}

void RTMPSession::handle_setdataframe(RtmpMessage* msg, RtmpDecoder& dec) {
    if (m_kind != kRolePublisher) fail(" not a publisher(setdataframe)");
    if (AMF_Utils::amf_load_string(dec) != "onMetaData") fail(" can only set metadata");
    handle_onmetadata(msg, dec);
}

void RTMPSession::handle_onmetadata(RtmpMessage* msg, RtmpDecoder& dec) {
    read_metadata(dec);
    // The hub re-sends the publisher's metadata to every consumer; only the stream's registered
    // publisher may make it do so.
    if (m_publisher_registered && m_app) m_app->dispatch_meta(msg->body);
}

void RTMPSession::get_metadata(RtmpEncoder& enc) {
    AMF_Utils::amf_write(enc, "onMetaData");
    AMF_Utils::amf_write(enc, m_metadata);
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
    if (m_kind == kRolePlayer) return text + ", time: " + std::to_string(m_process_time) + "ms)";
    const bool h264 = m_app && m_app->get_video_codec() == 7;
    return text + ", vcodec: " + (h264 ? "h264" : "h265") + ")";
}

std::string RTMPSession::get_duration() { return format_duration_ms(m_watch.duration()); }

std::string RTMPSession::get_rate() { return m_in_rate.display(); }

std::string RTMPSession::get_vhost() const {
    std::string host = m_tcurl;
    if (host.compare(0, 7, "rtmp://") == 0)
        host.erase(0, 7);
    else if (host.compare(0, 8, "rtmps://") == 0)
        host.erase(0, 8);
    return host.substr(0, host.find('/'));
}

// ---------------------------------------------------------------------------------------------
// The socketless publisher of an RTSP push

bool RTMPSession::is_rtsp() const { return get_socket() == nullptr && m_server == nullptr; }

bool RTMPSession::inject(uint8_t type_id, const uint8_t* head, size_t head_len, const char* data,
                         size_t len, uint32_t timestamp) {
    if (!m_app) return false;
    SharedBuffer* buf = get_shared_cache(head_len + len);
    if (!buf) return false;  // no memory now: this frame is lost, the next one is tried anew
    memcpy(buf->data(), head, head_len);
    if (len) memcpy(buf->data() + head_len, data, len);
    buf->m_size = head_len + len;
    buf->m_kind = SharedBuffer::kKindMedia;
    buf->set_message_header(type_id, static_cast<uint32_t>(head_len + len), kMediaStream, timestamp);
    const bool kept = type_id == kMsgAudio ? m_app->dispatch_audio(buf) : m_app->dispatch_video(buf);
    if (!kept) {
        buf->reset();
        put_shared_cache(buf);
    }
    return kept;
}

bool RTMPSession::send_flv_audio(const char* data, size_t len, aacCodec& codec) {
    uint8_t head[kFlvAudioHeaderSize];
    flv_audio_tag_header(codec, head);
    return inject(kMsgAudio, head, sizeof head, data, len, codec.time2);
}

bool RTMPSession::send_flv_video(const char* data, size_t len, avcCodec& codec) {
    uint8_t head[kFlvVideoHeaderSize];
    flv_video_tag_header(codec, head);
    return inject(kMsgVideo, head, sizeof head, data, len, codec.time2);
}
