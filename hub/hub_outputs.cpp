#include "hub/hub_outputs.h"

#include "runtime/diag.h"

// The defaults of an output's optional steps, out of line so that each output's file does not
// carry a copy of its own.
int HubOutput::add_track(const amf_object_t&) { return 0; }
void HubOutput::end_of_stream() {}
std::string HubOutput::viewer_count() { return std::string(); }
void HubOutput::close() {}
bool HubOutput::wants_cached() const { return false; }
void HubOutput::put_cached(const std::vector<SharedBuffer*>&) {}

void HubOutput::end_refusals(const char* kind, const std::string& stream) {
  HeadersRefused& r = headers_refused;
  std::string counts;
  if (r.audio_count > 1) counts = std::to_string(r.audio_count) + " audio";
  if (r.video_count > 1)
    counts += (counts.empty() ? "" : " and ") + std::to_string(r.video_count) + " video";
  if (!counts.empty())
    diag("%s(%p) %s: %s sequence headers refused", kind, (void*)this, stream.c_str(),
         counts.c_str());
  r.audio_count = 0;
  r.video_count = 0;
}
