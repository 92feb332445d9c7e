/*
 * Any failed write resets every set's clean-segment count, so a run of failures continues until
 * enough segments are stored again.
 */
#include "dash/dash_losses.h"

void DashLosses::write_failed(const std::string& what, int err) {
  for (int& stored : stored_since_) stored = 0;
  StreamLosses::write_failed(what, err);
}

void DashLosses::segment_lost(const std::string& name, int err) {
  // The lost segment is counted first, then reported as a failed write.
  segments_lost();
  write_failed("segment " + name, err);
}
