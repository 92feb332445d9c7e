#pragma once
// The numbers of the RTMP protocol this server speaks, in one place: message type ids, the chunk
// streams each kind of message goes on, user control events, and the result codes the protocol
// side ends a connection with. Everything that writes or reads RTMP names them from here.
#include <cstdint>

#include "media/flv_codec_params.h"  // flv_tag
#include "net/net_result.h"
#include "hub_ports/message_header.h"  // kRtmpMediaStream

// Message type ids.
namespace rtmp_msg {
constexpr uint8_t kSetChunkSize = 1;
constexpr uint8_t kAbort = 2;
constexpr uint8_t kAck = 3;
constexpr uint8_t kUserControl = 4;
constexpr uint8_t kWinAckSize = 5;
constexpr uint8_t kPeerBandwidth = 6;
constexpr uint8_t kAudio = flv_tag::kAudio;
constexpr uint8_t kVideo = flv_tag::kVideo;
constexpr uint8_t kAmf3Command = 17;
constexpr uint8_t kData = flv_tag::kScript;  // AMF0 data ("@setDataFrame", "onMetaData")
constexpr uint8_t kAmf0Command = 20;
constexpr uint8_t kAggregate = 22;
}  // namespace rtmp_msg

// Chunk stream ids of the messages we write.
namespace rtmp_csid {
constexpr int kControl = 2;        // protocol control and user control messages; simple replies
constexpr int kCommand = 3;        // command replies and the relay client's commands
constexpr int kMediaShared = 4;    // media chunked once for every receiver (pack mode 1)
constexpr int kStatus = 5;         // onStatus, metadata
constexpr int kAudio = 6;          // audio and AAC sequence headers
constexpr int kVideo = 7;          // video and video sequence headers
constexpr int kPublishStatus = 8;  // the "publish" answer
}  // namespace rtmp_csid

// User control events.
namespace rtmp_uc {
constexpr uint16_t kStreamBegin = 0;
constexpr uint16_t kStreamEof = 1;
constexpr uint16_t kPingRequest = 6;
constexpr uint16_t kPingResponse = 7;
}  // namespace rtmp_uc

// Result codes of the protocol side (the socket layer's own are in net_result).
namespace rtmp_result {
constexpr int kOk = net_result::kOk;
constexpr int kStartFailed = net_result::kStartFailed;
constexpr int kConnectFailed = net_result::kConnectFailed;
constexpr int kSendFailed = net_result::kSendFailed;
constexpr int kProtocolError = 110;  // a protocol fault ended the connection
// put_data refusals of the relay client.
constexpr int kClosed = -1;    // after the connection ended
constexpr int kNotReady = -2;  // media before the target accepted the publish
constexpr int kRefused = -3;   // the send queue's shrink rules refused the buffer
}  // namespace rtmp_result
