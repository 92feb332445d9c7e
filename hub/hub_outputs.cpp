#include "hub/hub_outputs.h"

// The defaults of an output's optional steps, out of line so that each output's file does not
// carry a copy of its own.
int HubOutput::add_track(const amf_object_t&) { return 0; }
void HubOutput::end_of_stream() {}
std::string HubOutput::viewer_count() { return std::string(); }
void HubOutput::close() {}
bool HubOutput::wants_cached() const { return false; }
void HubOutput::put_cached(const std::vector<SharedBuffer*>&) {}
