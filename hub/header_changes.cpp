/*
 * Keeps per-medium state so the caller says only the first sequence header of each medium. Later
 * ones are counted until end() logs the totals.
 */
#include "hub/header_changes.h"

#include <utility>

#include "runtime/diag.h"

void HeaderChanges::set_stream(const void* self, std::string stream) {
  self_ = self;
  stream_ = std::move(stream);
}

bool HeaderChanges::first(bool video) {
  Medium& m = video ? video_ : audio_;
  if (!m.seen) {
    m.seen = true;
    return true;
  }
  ++m.later;
  return false;
}

void HeaderChanges::end() {
  std::string said;
  if (video_.later > 0) said = std::to_string(video_.later) + " video";
  if (audio_.later > 0) {
    if (!said.empty()) said += " and ";
    said += std::to_string(audio_.later) + " audio";
  }
  if (!said.empty())
    diag("rtmp-app(%p) %s: %s sequence headers after the first", self_, stream_.c_str(),
         said.c_str());
  // Resetting both media lets the next publisher's first headers be said again.
  audio_ = Medium();
  video_ = Medium();
}
