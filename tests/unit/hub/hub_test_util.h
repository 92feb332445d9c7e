#pragma once
// Shared helpers of the hub tests.
#include <gtest/gtest.h>
#include <st.h>

#include <memory>

#include "hub/hub_outputs.h"
#include "pacing/batch_pace.h"
#include "config/rtmp_config.h"

namespace hubtest {

// The coroutine library, set up once per process (the hub's locks need it).
inline void ensure_st() {
  static bool done = [] { return st_init() == 0; }();
  ASSERT_TRUE(done);
}

// An idle process: the batch pacer sees no CPU spent, so every frame is flushed to the viewers
// as it comes.
inline void idle_pace() {
  BatchPace::reset();
  BatchPace::set_cpu_clock([]() -> int64_t { return 0; });
}

// The hub alone: default settings with the HTTP and RTSP sides off, in an idle process.
inline void hub_alone() {
  ensure_st();
  RTMPConfig::resetDefaults();
  RTMPConfig::mHttpEnable = false;
  RTMPConfig::mRtspEnable = false;
  // A stream goes as soon as nothing keeps it; the tests of the hold set one.
  RTMPConfig::mLiveHold = 0;
  idle_pace();
}

// Undoes hub_alone (and any settings a test changed).
inline void hub_alone_done() {
  RTMPConfig::resetDefaults();
  BatchPace::set_cpu_clock(nullptr);
  BatchPace::reset();
}

// Makes T, fed by `rules`, the one kind of output a stream gets.
template <class T>
void only_output_kind(const ConsumerRules* rules) {
  clear_output_kinds();
  OutputKind kind;
  kind.rules = rules;
  kind.make = [](const OutputJoin&) -> std::unique_ptr<HubOutput> { return std::make_unique<T>(); };
  register_output_kind(kind);
}

}  // namespace hubtest
