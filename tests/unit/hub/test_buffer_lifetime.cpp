// A publisher's frames outlive it. The frames a viewer's log and a packager's queue still hold
// when the publisher disconnects stay whole (its pool is retired with it, not freed), and each is
// freed when the last of its holders lets go, in whatever order they do and whether or not the
// stream's hub is still there. The bodies are read as they are let go of: a frame freed or reused
// under a holder shows as other bytes here, and as a use after free under the sanitizers.
#include <gtest/gtest.h>
#include <st.h>
#include <sys/uio.h>

#include <ostream>
#include <string>
#include <vector>

#include "hub/consumer_rules.h"
#include "hub/hub_outputs.h"
#include "hub/rtmp_application.h"
#include "hub/rtmp_manager.h"
#include "rtmp/rtmp_session.h"
#include "hub_ports/shared_buffer.h"
#include "pacing/batch_pace.h"
#include "config/rtmp_config.h"
#include "unit/hub/hub_test_util.h"

// Named so that its helpers keep their names in a unity build of this folder.
namespace buffer_lifetime_test {

namespace {

const std::string kUrl = "rtmp://h/live/lifetime";

using hubtest::hub_alone;
using hubtest::hub_alone_done;
using hubtest::only_output_kind;

// Bodies past the log's inline size: the log's gather lists point into the buffers themselves.
constexpr size_t kBodyBytes = 2000;

std::string frame_body(bool key, int id) {
  std::string body(kBodyBytes, static_cast<char>('a' + id % 26));
  const char head[] = {key ? '\x17' : '\x27', '\x01', 0, 0, 0};
  body.replace(0, sizeof head, head, sizeof head);
  return body;
}

// A packager's queue: keeps every frame it is offered (one reference each) until its worker
// pass, which reads each body and lets go of it. Its hub deletes it, and then it passes once more,
// as a packager muxes what is left when it is deleted.
class QueueingOutput : public HubOutput {
 public:
  QueueingOutput() { s_live = this; }
  ~QueueingOutput() override {
    pass();
    s_live = nullptr;
  }
  bool is_aachdr() const override { return aac_; }
  bool is_spspps() const override { return video_; }
  int put_aachdr(const AudioDecoderConfig&) override {
    aac_ = true;
    return 0;
  }
  int put_spspps(const VideoDecoderConfig&) override {
    video_ = true;
    return 0;
  }
  int put_data(SharedBuffer* b) override {
    queued_.push_back(b);
    bodies_.emplace_back(reinterpret_cast<const char*>(b->data()), b->size());
    return 0;
  }
  std::string get_info() override { return "queueing-output"; }

  // The worker pass: the bodies read as they were queued, then released.
  size_t pass() {
    for (size_t i = 0; i < queued_.size(); ++i) {
      SharedBuffer* b = queued_[i];
      EXPECT_EQ(bodies_[i], std::string(reinterpret_cast<const char*>(b->data()), b->size()))
          << "frame " << i << " changed under the packager";
      b->release();
    }
    const size_t n = queued_.size();
    queued_.clear();
    bodies_.clear();
    return n;
  }
  size_t queued() const { return queued_.size(); }

  static QueueingOutput* s_live;

 private:
  bool aac_ = false;
  bool video_ = false;
  std::vector<SharedBuffer*> queued_;
  std::vector<std::string> bodies_;
};

QueueingOutput* QueueingOutput::s_live = nullptr;

// An output kind that keeps its frames, as HLS and DASH do.
const ConsumerRules kQueueing = {
    "queueing",
    true,  // keeps_reference
    false,
    false,
    false,  // the output takes the headers itself
    HeaderTime::kZero,
    HeaderTime::kZero,
    false,
    nullptr,
};

// The order in which the holders let go once the frames are out.
enum class Step {
  kPublisherLeaves,  // disconnects: leaves the hub, and its session (with its pool) is deleted
  kViewerReads,      // the player's coroutine writes what its log holds; the log lets go
  kPackagerPass,     // the packager's worker muxes its queue and lets go
  kViewerLeaves,     // the last viewer leaves: the hub goes, and its packager with it
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.what; }

class BufferLifetimeTest : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(hub_alone());
    only_output_kind<QueueingOutput>(&kQueueing);
    buffers_before_ = SharedBuffer::bufcount;
  }

  void TearDown() override {
    clear_output_kinds();
    hub_alone_done();
  }

  void send(bool video, const std::string& body, uint64_t ts) {
    SharedBuffer* b = pub_->get_shared_cache(body.size());
    ASSERT_NE(nullptr, b);
    b->append(body.data(), body.size());
    b->msg_timestamp = ts;
    RTMPApplication* hub = static_cast<RTMPApplication*>(pub_->hub_link);
    if (video)
      hub->dispatch_video(b);
    else
      hub->dispatch_audio(b);
    pub_->put_shared_cache(b);  // the reader lets go; the holders keep theirs
  }

  // The bytes the player's coroutine writes from its log: every body sent must be among them.
  void viewer_reads() {
    LogReader* log = player_->get_log();
    ASSERT_NE(nullptr, log);
    std::vector<iovec> iovs;
    const size_t n = log->gather(player_, iovs, SIZE_MAX);
    std::string wire;
    for (const iovec& v : iovs) wire.append(static_cast<const char*>(v.iov_base), v.iov_len);
    log->advance(player_, n);
    for (const std::string& body : sent_)
      EXPECT_NE(std::string::npos, wire.find(body)) << "a frame changed under the viewer's log";
    // The next flush lets go of what the viewer has written.
    static_cast<RTMPApplication*>(player_->hub_link)->flush_quiet_logs();
  }

  RTMPSession* pub_ = nullptr;
  RTMPSession* player_ = nullptr;
  std::vector<std::string> sent_;
  uint64_t buffers_before_ = 0;
};

TEST_P(BufferLifetimeTest, FramesLiveUntilTheirLastHolderLetsGo) {
  pub_ = new RTMPSession(nullptr, nullptr);
  pub_->set_tcurl("rtmp://h/live");
  pub_->set_stream("lifetime");
  ASSERT_EQ(1, rtmpManager.add_publisher(kUrl, pub_));
  ASSERT_NE(nullptr, QueueingOutput::s_live);
  player_ = new RTMPSession(nullptr, nullptr);
  ASSERT_EQ(1, rtmpManager.add_player(kUrl, player_));
  ASSERT_NE(nullptr, player_->log_viewer());

  send(true, std::string("\x17\x00\x00\x00\x00\x01\x64\x00\x1f\xff", 10), 0);
  send(false, std::string("\xAF\x00\x12\x10", 4), 0);
  // One second of a 30 fps stream starting at a key frame, audio in between.
  for (int i = 0; i < 30; ++i) {
    sent_.push_back(frame_body(i == 0, i));
    send(true, sent_.back(), 33u * i);
    const std::string audio = std::string("\xAF\x01", 2) + std::string(600, char('A' + i % 26));
    sent_.push_back(audio);
    send(false, audio, 33u * i + 10);
  }
  ASSERT_GT(QueueingOutput::s_live->queued(), 0u);
  ASSERT_GT(player_->get_log()->end_pos(), player_->get_log()->place_pos(player_));

  for (Step step : GetParam().steps) {
    switch (step) {
      case Step::kPublisherLeaves:
        ASSERT_TRUE(rtmpManager.delete_publisher(kUrl, pub_));
        pub_->free_data();
        pub_->free_shared_cache();
        delete pub_;
        pub_ = nullptr;
        break;
      case Step::kViewerReads:
        viewer_reads();
        break;
      case Step::kPackagerPass:
        ASSERT_NE(nullptr, QueueingOutput::s_live);
        EXPECT_GT(QueueingOutput::s_live->pass(), 0u);
        break;
      case Step::kViewerLeaves:
        player_->free_data();
        ASSERT_TRUE(rtmpManager.delete_player(kUrl, player_));
        EXPECT_EQ(nullptr, QueueingOutput::s_live) << "the hub went with its packager";
        delete player_;
        player_ = nullptr;
        break;
    }
  }
  ASSERT_EQ(nullptr, pub_);
  ASSERT_EQ(nullptr, player_);
  EXPECT_TRUE(rtmpManager.get_all_application().empty());
  EXPECT_EQ(buffers_before_, SharedBuffer::bufcount) << "every frame was freed once let go of";
}

const Case kCases[] = {
    {"the viewer reads, then the packager passes",
     {Step::kPublisherLeaves, Step::kViewerReads, Step::kPackagerPass, Step::kViewerLeaves}},
    {"the packager passes, then the viewer reads",
     {Step::kPublisherLeaves, Step::kPackagerPass, Step::kViewerReads, Step::kViewerLeaves}},
    {"the viewer leaves without reading: the hub and its packager go with their frames",
     {Step::kPublisherLeaves, Step::kViewerLeaves}},
    {"the viewer reads, then leaves before the packager's pass",
     {Step::kPublisherLeaves, Step::kViewerReads, Step::kViewerLeaves}},
    {"both let go before the publisher leaves",
     {Step::kViewerReads, Step::kPackagerPass, Step::kPublisherLeaves, Step::kViewerLeaves}},
};

INSTANTIATE_TEST_SUITE_P(Orders, BufferLifetimeTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return "order" + std::to_string(info.index);
                         });

}  // namespace

}  // namespace buffer_lifetime_test
