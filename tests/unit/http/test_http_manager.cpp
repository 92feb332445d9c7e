// The packaging worker's registries and playlist queue: packagers register and leave once, a
// session is never queued twice and leaves every queue when it closes, a pass answers every queued
// session in order and reports whether it did anything.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hls/hls_packager.h"
#include "dash/dash_packager.h"
#include "http/http_manager.h"
#include "packaging/packaging_worker.h"
#include "http/http_session.h"
#include "config/rtmp_config.h"
#include "unit/http/http_test_support.h"

using namespace httptest;

namespace {

class Worker : public MediaRootTest<> {};

TEST_F(Worker, PackagersRegisterWhenBuiltAndLeaveWhenDestroyed) {
  const size_t registered = PackagingWorker::shared().packager_count();
  {
    HTTPHls a("rtmp://h/live/a", false, nullptr);
    HTTPHls b("rtmp://h/live/b", false, nullptr);
    HTTPDash d("rtmp://h/live/a", false);
    EXPECT_EQ(registered + 3, PackagingWorker::shared().packager_count());
    // Packagers with nothing queued consume nothing: a pass over them is idle.
    EXPECT_FALSE(PackagingWorker::shared().exec_pass());
  }
  EXPECT_EQ(registered, PackagingWorker::shared().packager_count());
}

TEST_F(Worker, ASessionIsQueuedOnceAndRemovedWhole) {
  std::unique_ptr<HTTPSession> s(new HTTPSession(nullptr, nullptr, false));
  httpManager.add_m3u8(s.get());
  httpManager.add_m3u8(s.get());
  EXPECT_EQ(1u, httpManager.m3u8_count());
  httpManager.del_m3u8(s.get());
  EXPECT_EQ(0u, httpManager.m3u8_count());
  httpManager.del_m3u8(s.get());  // not queued: nothing happens
  EXPECT_EQ(0u, httpManager.m3u8_count());
}

TEST_F(Worker, APassAnswersEveryQueuedSessionThenRests) {
  std::unique_ptr<HTTPSession> a(new HTTPSession(nullptr, nullptr, false));
  std::unique_ptr<HTTPSession> b(new HTTPSession(nullptr, nullptr, false));
  httpManager.add_m3u8(a.get());
  httpManager.add_m3u8(b.get());
  EXPECT_TRUE(PackagingWorker::shared().exec_pass());
  EXPECT_EQ(0u, httpManager.m3u8_count());
  // Neither had a playlist to read, so each got a listing (of no directory: empty) once.
  for (HTTPSession* s : {a.get(), b.get()}) {
    const std::string out = s->take_pending();
    EXPECT_EQ(0u, out.find("HTTP/1.1 200 OK\r\n")) << out;
    EXPECT_NE(std::string::npos, out.find("Content-Length: 0\r\n")) << out;
    EXPECT_EQ(out.find("HTTP/1.1 200"), out.rfind("HTTP/1.1 200"));
  }
  EXPECT_FALSE(PackagingWorker::shared().exec_pass());
}

TEST_F(Worker, PlaylistRequestsWaitForTheWorkerAndAClosedSessionLeavesTheQueue) {
  media.write("_default_/cam/live.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n");
  media.write("_default_/cam/1.ts", "0123456789");
  {
    Wire wire([](st_netfd_t fd) { return new HTTPSession(fd, nullptr, false); });
    // The segment asked for behind the playlist must come after the playlist's answer.
    wire.send(
        "GET /live/cam.m3u8 HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
        "GET /live/cam/1.ts HTTP/1.1\r\nHost: LOCALHOST\r\n\r\n");
    ASSERT_TRUE(wait_until([] { return httpManager.m3u8_count() == 1; }));
    EXPECT_EQ("", wire.read(1, 100));
    EXPECT_TRUE(PackagingWorker::shared().exec_pass());
    const std::string got = wire.read_answers(2);
    const size_t second = got.find("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(0u, got.find("HTTP/1.0 200 OK\r\n")) << got;
    EXPECT_NE(std::string::npos, got.find("Content-Type: application/vnd.apple.mpegurl\r\n"));
    EXPECT_NE(std::string::npos, got.find("Connection: keep-alive\r\n"));
    EXPECT_NE(std::string::npos, got.find("\r\n\r\n#EXTM3U\n#EXT-X-VERSION:3\n"));
    ASSERT_NE(std::string::npos, second) << got;
    EXPECT_EQ("0123456789", got.substr(got.size() - 10));

    // Queued again, then ended before the worker comes round: the queue must not keep it.
    wire.send("GET /live/cam.m3u8 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_TRUE(wait_until([] { return httpManager.m3u8_count() == 1; }));
    HTTPHandler* h = static_cast<HTTPHandler*>(wire.handler);
    h->end_by_watch(HTTPHandler::Verdict::Idle);
    EXPECT_TRUE(wire.read_to_close());
    EXPECT_TRUE(wait_until([] { return httpManager.m3u8_count() == 0; }));
  }
  EXPECT_FALSE(PackagingWorker::shared().exec_pass());
}

// A packager that always has a frame queued, as every packager has under load; notes when each
// pass reached it.
class AlwaysBusy : public PackagerPass {
 public:
  int package_pass() override {
    passes.push_back(st_utime());
    return 1;
  }
  std::vector<st_utime_t> passes;
};

// Under load the worker passes once a period, not back to back: a pass right behind the last
// found a frame or two per stream and paid every packager's per-pass costs for them. A playlist
// request queued meanwhile is answered at once, not at the period's end.
TEST_F(Worker, BusyPassesComeOnceAPeriodAndAPlaylistRequestEndsTheWait) {
  AlwaysBusy busy;
  PackagingWorker::shared().add_packager(&busy, "hls");
  std::unique_ptr<HTTPSession> session(new HTTPSession(nullptr, nullptr, false));
  const st_utime_t start = st_utime();
  const st_utime_t run_for = 20 * PackagingWorker::kPassPeriodUs;
  // A client asks while the worker rests, halfway through a period.
  struct Ask {
    HTTPSession* session;
    st_utime_t at;
    st_utime_t asked = 0;
  } ask{session.get(), start + run_for / 2 + PackagingWorker::kPassPeriodUs / 2};
  st_thread_t client = st_thread_create(
      [](void* p) -> void* {
        Ask& a = *static_cast<Ask*>(p);
        st_usleep(a.at - st_utime());
        a.asked = st_utime();
        httpManager.add_m3u8(a.session);
        return nullptr;
      },
      &ask, 1, 0);
  std::function<int()> running = [&] { return st_utime() - start < run_for ? 1 : 0; };
  PackagingWorker::shared().exec_cache(running);
  st_thread_join(client, nullptr);
  PackagingWorker::shared().del_packager(&busy);
  const st_utime_t asked = ask.asked;
  ASSERT_NE(asked, 0u);
  // 20 periods: 21 passes, one more for the request; back to back they were thousands.
  EXPECT_LE(busy.passes.size(), 23u);
  EXPECT_GE(busy.passes.size(), 10u) << "a busy worker still passes every period";
  EXPECT_EQ(0u, httpManager.m3u8_count());
  EXPECT_NE(std::string::npos, session->take_pending().find("HTTP/1.1 200 OK\r\n"));
  const auto after = std::find_if(busy.passes.begin(), busy.passes.end(),
                                  [&](st_utime_t t) { return t >= asked; });
  ASSERT_NE(after, busy.passes.end());
  EXPECT_LT(*after - asked, PackagingWorker::kPassPeriodUs / 2) << "the request waited for the period";
}

}  // namespace
