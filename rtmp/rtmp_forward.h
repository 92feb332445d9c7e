#pragma once
// The outbound RTMP publish client: publishes one live stream of this server to another RTMP
// server. Every relay target of a stream gets one, and so does the stream's gateway link. It is an
// outbound TCP client (plain, or TLS exactly when our own RTMP listener speaks TLS) joined with the
// chunk-stream engine, so media buffers of the hub are queued by reference like a player's.
//
// Life: construct -> connect (TCP, TLS, simple handshake) -> rtmp_build (coroutines, publish
// command sequence) -> ready once the target answers "NetStream.Publish.Start" -> closed when the
// connection ends or the target refuses. A closed client never comes back: the hub disconnects and
// deletes it and makes a new one for the retry.
//
// Lock order: hub lock, then this client's send-queue mutex. disconnect() of a relay forward takes
// the hub lock itself (to leave the hub's list), so it must not be called with the hub lock held.
#include <st.h>

#include <cstdint>
#include <string>

#include "net/st_client.h"
#include "rtmp/chunk_stream.h"
#include "hub_ports/hub_ports.h"
#include "media/amf0.h"
#include "rtmp/rtmp_protocol.h"
#include "config/rtmp_config.h"
#include "runtime/stopwatch.h"

class RTMPForward : public STClient, public RTMPParse, public HubRelay {
 public:
  // Results of connect, handleInput and put_data (rtmp_protocol.h).
  static constexpr int kConnectFailed = rtmp_result::kConnectFailed;
  static constexpr int kProtocolError = rtmp_result::kProtocolError;
  static constexpr int kClosed = rtmp_result::kClosed;
  static constexpr int kNotReady = rtmp_result::kNotReady;
  static constexpr int kRefused = rtmp_result::kRefused;

  // A target that took the connection but has not accepted the publish by then never will; the
  // link is ended so that the hub retries it instead of holding a silent client for ever.
  static constexpr int kReadyTimeoutMs = 10000;

  // The RTMP Set Chunk Size we send, and the only Set Peer Bandwidth / Window Acknowledgement
  // Size values we would announce.
  static constexpr uint32_t kWindowAckSize = 2500000;

  // `app` owns the client and takes back every media buffer it releases; null only in tests.
  explicit RTMPForward(RTMPHubLink* app);
  ~RTMPForward() override;

  // ---- STClient
  // Leaves the hub's forward list (not for a gateway link), stops both coroutines and closes the
  // socket. 0.
  int disconnect() override;
  // TCP connect within `timeout_ms`, TLS when our listener uses it, then the simple handshake,
  // bounded by the same time-out. 0, or 103 (the client is then disconnected).
  int connect(const std::string& address, int timeout_ms) override;
  int handleClose() override;
  int handleOutput() override;
  int handleInput(Brennavoltique::_tagIOEvent& ev) override;
  using STClient::handleInput;

  // ---- RTMPParse
  std::string get_info(bool detail) override;
  void flush_data(bool force) override;
  // 0 queued; kClosed, kNotReady or kRefused.
  int put_data(SharedBuffer* buf, bool force) override;
  void handle_message(RtmpMessage* msg, unsigned chunk_stream_id, bool& keep) override;
  // The target sends us commands and control messages only: the small cap of a peer that does
  // not publish.
  uint64_t partial_limit() const override { return kMaxPartialBytesIdle; }

  // ---- set-up, in this order: set_webrtc, setName (gateway link only), connect, set_stream,
  // set_rewrite (relays only), set_conninfo, set_metadata, rtmp_build.
  void set_webrtc(bool on) { is_webrtc_ = on; }
  bool get_webrtc() const { return is_webrtc_; }
  // "false", "true" or an RTMP URL whose tcUrl and stream name replace the publisher's.
  void set_rewrite(const std::string& rewrite);
  // Ignored once a rewrite URL has named the stream.
  void set_stream(const std::string& stream);
  // The publisher's connect object; the origin property (our RTMP port) is added.
  void set_conninfo(const amf_object_t& conninfo);
  void set_metadata(const amf_object_t& metadata) { metadata_ = metadata; }
  // Starts the coroutines and queues "connect", "releaseStream", "FCPublish", "createStream" and
  // "_checkbw". 0, or 102 when the coroutines cannot be started (nothing queued).
  int rtmp_build();

  // ---- state, read by the hub's fan-out
  bool is_close() override;
  bool is_ready() const override { return ready_; }
  // For the fan-out, on a client that is not ready: ends it once kReadyTimeoutMs have passed since
  // rtmp_build without an accepted publish (it then reads as closed).
  void expire_unready() override;
  bool is_aachdr() const override { return aachdr_sent_; }
  void has_aachdr() override { aachdr_sent_ = true; }
  bool is_spspps() const override { return spspps_sent_; }
  void has_spspps() override { spspps_sent_ = true; }
  // Shared (pack mode 1) chunk lists are built once for every receiver with stream 1; otherwise
  // the stream the target created for us.
  uint32_t media_stream_id() const override {
    return RTMPConfig::mPackMode == 1 ? kRtmpMediaStream : message_stream_id;
  }
  void put_rtmp(uint8_t type_id, uint32_t stream_id, const std::string& payload, uint64_t timestamp,
                int chunk_stream_id) override {
    RTMPParse::put_rtmp(type_id, stream_id, payload, timestamp, chunk_stream_id);
  }
  std::string get_url() const override { return target_; }
  std::string get_stream() const { return stream_; }
  std::string get_rewrite() const override { return rewrite_; }

 private:
  // The simple handshake on the connected socket: C0 C1 out, S0 S1 in, C2 out, S2 in, each read
  // bounded by the deadline. True when it completed; otherwise the client is disconnected.
  bool hand_shake(int timeout_ms);
  bool read_exact(char* buf, int n, st_utime_t deadline);
  void handle_invoke(RtmpMessage* msg, RtmpDecoder& dec);
  // Marks the client closed after a protocol fault or a refusal and ends its connection, so that
  // both coroutines finish and the hub retires it and retries the target.
  void fail_link();

  // Queues one AMF0 command on chunk stream 3 with the current media message stream id.
  void send_command(const std::string& payload);
  void send_connect();
  void send_publish();
  void send_setdataframe();

  RTMPHubLink* application_;
  bool ready_ = false;
  bool stream_created_ = false;  // "createStream" was answered and "publish" queued
  bool built_ = false;           // rtmp_build queued the publish sequence
  Brennavoltique::TimeDuration built_watch_;
  bool aachdr_sent_ = false;
  bool spspps_sent_ = false;
  bool is_webrtc_ = false;
  bool close_printed_ = false;  // its close line is out (both coroutines end in handleClose)
  std::string target_;
  std::string rewrite_;
  std::string rewrite_tcurl_;
  std::string stream_;
  amf_object_t conninfo_;
  amf_object_t metadata_;
};
