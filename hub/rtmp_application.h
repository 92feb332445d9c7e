#pragma once
// The hub of one live stream: it borrows the publisher and every consumer session, owns the
// stream's outputs (one per registered kind), the relay forwards and the gateway link, and hands
// each media message of the publisher, as one shared buffer, to all of them (fan-out and GOP cache
// in fanout.cpp, the per-consumer rules in consumer_rules.h, relays in relay_passes.cpp).
//
// The hub knows its consumers only through their interfaces: HubViewer (every viewer: RTMP,
// HTTP-FLV and WebSocket-FLV) and HubRelay (hub_ports/hub_ports.h), and HubOutput (hub/hub_outputs.h).
//
// Lock order, server-wide: registry lock (RTMPManager) -> hub_lock -> a connection's send-queue
// mutex, or the gateway-link lock. Nothing here takes hub_lock twice. Giving a buffer back takes no
// lock at all (SharedBuffer::release): a consumer may let go of one anywhere, under hub_lock or
// not.
#include <st.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hub/header_changes.h"
#include "hub/header_losses.h"
#include "hub/hub_outputs.h"
#include "hub/stream_metadata.h"
#include "hub/timeline_offset.h"
#include "hub/uncarried_codecs.h"
#include "hub/viewer_log.h"
#include "net/st_thread.h"
#include "media/flv_tag.h"
#include "hub_ports/hub_ports.h"
#include "hub_ports/stream_stats.h"
#include "config/rtmp_config.h"

class SharedBuffer;
struct HubFrame;
struct ConsumerRules;
struct ViewerKind;

// One entry of a hub's relay retry list: target "host:port" and the rewrite rule of its entry.
struct RTMP_tryVhost {
  std::string target;
  std::string rewrite;
};

// Ends a relay client the hub owns: its connection first (both coroutines joined), then the object.
struct relay_end {
  void operator()(HubRelay* client) const;
};
typedef std::unique_ptr<HubRelay, relay_end> relay_ptr;

// Closes an output (it leaves whatever it registered with) before deleting it.
struct output_end {
  void operator()(HubOutput* out) const;
};

class RTMPApplication : public RTMPHubLink {
 public:
  RTMPApplication();
  virtual ~RTMPApplication();
  RTMPApplication(const RTMPApplication&) = delete;
  RTMPApplication& operator=(const RTMPApplication&) = delete;

  // Makes hub_lock (and time_lock when `elapse` is on).
  void inital();
  void set_url(const std::string& url) { url_ = url; }
  std::string get_url() const { return url_; }

  // ---- attachment (the registry calls these with its own lock held)
  // The stream's outputs are made for the first publisher that switches each kind on (and kept
  // for later ones); an output kind of the publisher's own side is made whatever its switch.
  void add_publisher(HubPublisher* session);
  // What a leaving publisher leaves to be ended: its cached buffers, relay forwards and gateway
  // link. Ending them suspends (their coroutines are joined), so the registry takes this out of
  // the hub under its lock and ends it after releasing the lock.
  struct Teardown {
    bool active = false;
    std::vector<SharedBuffer*> cached;
    std::vector<relay_ptr> relays;
    relay_ptr link;
  };
  // Detaches `session` when it is the publisher, without suspending. Any other session (for
  // instance a second publisher that was refused) only gets the "no match!!!" line: the real
  // publisher's cache, relays and gateway link are left alone (an inactive Teardown). While a
  // teardown is pending the hub is not recycled and starts no relay pass.
  Teardown detach_publisher(HubPublisher* session);
  // Ends what detach_publisher took out; suspends. Call without the registry lock.
  void finish_teardown(Teardown& teardown);
  // Both at once (tests and callers without a registry).
  void delete_publisher(HubPublisher* session) {
    Teardown teardown = detach_publisher(session);
    finish_teardown(teardown);
  }
  bool has_publiser();
  // The attached publisher, or null (read under the registry lock by RTMPManager).
  HubPublisher* get_publisher();
  // Whether a viewer that joins now may be served: a stream pushed for RTSP alone (`hasrtmp`
  // off) is not offered over RTMP or FLV.
  bool offers_rtmp();
  // The stream's output of one statistics kind; null when the stream has none.
  HubOutput* output_of(int stats_kind);
  // Attaches a viewer of any kind (the registry's add_player and add_flv): it gets the stream's
  // metadata at once, and starts at the newest key frame (from the GOP cache, or from what its
  // log holds unwritten) or else at the next one. A second join of the same viewer changes
  // nothing.
  void add_viewer(HubViewer* viewer, const ViewerKind& kind);
  // Removes the viewer and detaches it: it keeps no pointer to this hub.
  void delete_viewer(HubViewer* viewer);
  void replay_viewer(HubViewer* viewer) override;
  // Whether nothing keeps the stream any more: no publisher, viewer, relay or teardown, no
  // output with viewers of its own, and no hold (below) running.
  bool can_recycle();
  // The hold: for `<livehold>` seconds after its publisher left, the stream stays as a waiting
  // viewer keeps it (its outputs, their lists and segments), so a publisher that returns within
  // it continues them. When it ends (monotonic milliseconds; 0: none runs); end_hold() lets the
  // stream go at once (the server's stop).
  int64_t held_until() const { return held_until_; }
  void end_hold() { held_until_ = 0; }
  void heartbeat();
  // Writes out what the logs still hold once its batch interval has passed with no frame to do
  // it: a stream that went quiet must not keep its last frames from the viewers. Takes hub_lock.
  void flush_quiet_logs();

  bool has_audio() const override { return audio_ready; }
  bool has_video() const override { return video_ready; }
  uint8_t get_video_codec() const override { return video_codec; }
  st_mutex_t* get_time_lock() override;

  std::deque<rtmp_node> get_all_session();
  std::deque<std::string> get_player_count();

  // ---- fan-out (fanout.cpp). Called by the publisher's session for each message it reads,
  // holding a reference on the buffer for the length of the call. Every consumer that keeps the
  // buffer takes a reference of its own and releases it when done. dispatch_audio/dispatch_video
  // return whether any consumer took one; the caller releases its own reference either way.
  bool dispatch_meta(SharedBuffer* buffer) override;
  bool dispatch_audio(SharedBuffer* buffer) override;
  bool dispatch_video(SharedBuffer* buffer) override;
  // Trims the GOP cache to the last two GOPs (all: empties it).
  void recycle_gop(bool all);

  // Bytes the GOP cache of one hub may hold, next to RTMPConfig::mGopSize entries. Past either
  // the cache is given up for this hub (players then start at the next key frame).
  static constexpr uint64_t kGopMaxBytes = 64u << 20;

  // Test and statistics views (no lock; single thread).
  size_t gop_cache_size() const { return gop_cache.size(); }
  uint64_t gop_cache_bytes() const { return gop_bytes_; }
  uint32_t gop_keyframe_count() const { return gop_keyframes; }
  bool gop_cache_enabled() const { return gop_enabled; }
  uint32_t get_gop_size() const { return gop_size; }
  uint64_t get_gop_time() const { return gop_time; }
  size_t viewer_count() const { return viewers_.size(); }
  size_t forward_count() const { return forwards.size(); }

  // ---- relay clients (relay_passes.cpp)
  // Takes over a relay client that is publishing. Gives it back when the publisher has left (the
  // hub is being torn down): the caller then ends it.
  relay_ptr add_forward(relay_ptr client);
  // Drops a client from the forward list without ending it (its own disconnect calls this while
  // its owner ends it); unknown ones are ignored.
  void delete_forward(HubRelay* client) override;
  // The gateway link, made by a retry pass or given by a test; replaced links are ended.
  void set_webrtc_link(relay_ptr link);

 private:
  // One attached viewer and the kind it joined as.
  struct viewer_slot {
    HubViewer* viewer;
    const ViewerKind* kind;
  };
  // Whether the hub serves a viewer of this kind now (the stream's `flv` switch).
  bool serves(const ViewerKind& kind) const;
  // Offers a frame to the viewers still offered frames, under the rules of each one's kind.
  void offer_viewers(const HubFrame& frame, bool& kept);

  // ---- fan-out steps (fanout.cpp); all run under hub_lock
  // A message of the publisher entering (8 audio, 9 video): its facts read once, put on the
  // stream's time line, its chunk bytes built once; a sequence header becomes the stream's.
  // Whether it is one.
  bool take_in(SharedBuffer* buffer, uint8_t type);
  // Counts a frame the outputs cannot take for want of a usable header (header_losses_).
  void judge_header(const SharedBuffer* buffer);
  // The line for the medium's codec and those of the stream's outputs that cannot carry it and
  // were not told of it yet: when the codec shows, and when outputs were made.
  void say_uncarried(bool video);
  // Every consumer but the GOP cache, in the fixed order: viewers, gateway link,
  // relay forwards, then the outputs in the order of their kinds.
  void offer_consumers(const HubFrame& frame, bool& kept, bool& closed_met);
  void dispatch_audio_gop(SharedBuffer* buf, bool& kept);
  // The one rule of every late joiner, a viewer of any kind or an output's (RTSP players over TCP
  // and UDP): it starts with the GOP cache from the newest key frame, [first, end), up to `buf`,
  // the message being dispatched, which the live step gives it. False when no key frame is
  // cached ahead of `buf`: it starts at the next one.
  bool late_join_span(const SharedBuffer* buf, size_t& first, size_t& end) const;
  // Hands the outputs that wait for it the GOP cache from the newest key frame up to `buf`.
  void offer_cache_to_outputs(const SharedBuffer* buf);
  void dispatch_video_gop(SharedBuffer* buf, bool& kept);
  // Adds an entry to the GOP cache; false (and the cache given up) when it is full.
  bool gop_push(SharedBuffer* buf, bool& kept);
  // Encodes the publisher's metadata as an onMetaData body; empty without a publisher.
  std::string encode_metadata();

  // ---- relay forwarding and gateway link (relay_passes.cpp)
  void meta_to_relays(const std::string& meta);  // under hub_lock
  void start_first_relay_pass();                 // under hub_lock, first metadata
  void timer_tryforward(SharedBuffer* buf);      // hub_lock released
  void recycle_forward();                        // hub_lock released
  void end_relays(std::vector<relay_ptr>& forwards_out, relay_ptr link);  // hub_lock released
  void destroy_webrtc(relay_ptr& link);
  void relay_nodes(std::deque<rtmp_node>& out, bool webrtc_only);  // under hub_lock

  // ---- relay passes on the hub's relay coroutine (relay_passes.cpp)
  static int forward_proc(long id, void* hub, std::function<int()>& alive);
  static int tryforward_proc(long id, void* hub, std::function<int()>& alive);
  void build_forward();
  void build_tryforward();
  // Stops the relay coroutine and waits for it; hub_lock must not be held.
  void destroy_forward();
  // Connects and builds a gateway link to a gateway drawn at random; null when that failed.
  void build_webrtc(relay_ptr& link);

  bool forward_started = false;
  bool forward_stopping = false;
  bool inited = false;
  bool has_flv = true;
  bool tryforward_running = false;
  int teardowns_pending_ = 0;  // detach_publisher results not yet finished
  int64_t held_until_ = 0;     // the hold's end (Brennavoltique::monotonic_ms); 0: none
  bool gop_enabled = true;
  bool audio_ready = false;
  bool video_ready = false;
  st_mutex_t hub_lock = nullptr;
  st_mutex_t time_lock = nullptr;
  // Every message's timestamp as the consumers get it (continuous across publishers).
  TimelineOffset timeline_;
  std::string url_;
  // The publisher's stream as the lines name it: "<vhost>/<app>/<name>", never a key.
  std::string stream_name_;
  std::string aac_header;
  std::string sps_pps;
  // The decoder configurations of those headers, read once per header for every output.
  StreamCodecs codecs_;
  // Frames its outputs could not take for want of a usable header, said once per stream.
  HeaderLosses header_losses_;
  // The publisher's sequence headers: the first of each medium said, the later ones counted.
  HeaderChanges header_changes_;
  // Reads each audio and video message's facts once, as it enters, for every consumer.
  FlvFrameReader frame_reader_{RTMPConfig::mCodecIdH265};
  // Which codecs of this publisher have been checked against what the outputs carry.
  UncarriedCodecs uncarried_;
  // The stream's outputs, one slot per registered kind (made by the first publisher whose
  // settings switch the kind on; kept for later publishers).
  struct output_slot {
    const ConsumerRules* rules;
    int stats_kind;
    // The publisher needs it (HubPublisher::needs_output): fed whatever it offers over RTMP.
    bool needed;
    std::unique_ptr<HubOutput, output_end> out;
  };
  std::vector<output_slot> outputs_;
  relay_ptr webrtc;
  HubPublisher* publisher = nullptr;
  bool rtmp_offered_ = true;  // what the publisher said when it attached
  // The hub's lists are vectors: most streams never fill them (no GOP cache, relay or viewer),
  // and an empty std::deque holds half a KiB for the stream's life.
  std::vector<SharedBuffer*> gop_cache;
  uint64_t gop_bytes_ = 0;  // payload bytes of the entries in gop_cache
  // Every viewer, in the order they joined.
  std::vector<viewer_slot> viewers_;
  // Viewers still offered every frame: those not on a log, and those on one whose headers are not
  // all out yet.
  std::vector<viewer_slot> offered_;
  std::vector<relay_ptr> forwards;
  std::vector<RTMP_vhost> forward_configs;
  uint8_t video_codec = 0;
  uint32_t gop_frames = 0;
  uint32_t gop_keyframes = 0;
  uint32_t gop_size = 0;
  uint64_t keyframe_time = 0;
  uint64_t gop_time = 0;
  uint64_t retry_interval = 5000;
  uint64_t retry_time = 0;
  std::vector<RTMP_tryVhost> try_forwards;
  StThread forward_thread;
  // The shared logs of the stream's viewers, one per framing in use, and when each was last
  // flushed.
  struct log_slot {
    std::unique_ptr<ViewerLog> log;
    st_utime_t flushed_at = 0;
  };
  std::vector<log_slot> logs_;
  ViewerLog* log_for(const LogFraming& framing);  // under hub_lock
  // Appends a message to every log that has viewers; under hub_lock.
  void log_frame(const HubFrame& frame, bool& kept);
  // Flushes the logs whose batch is due (all with `force`); under hub_lock.
  void flush_logs(bool force);
  // A viewer that joins between a key frame's arrival and the flush that writes it starts there,
  // as if it had been offered it: the log's unflushed messages from that key frame on are
  // offered to it in order. Under hub_lock.
  void offer_unflushed(ViewerLog& log, HubViewer& viewer, const ConsumerRules& rules);
};
