/*
 * Holds the single registry pointer that set_rtmp_registry installs and rtmp_registry returns.
 */
#include "hub_ports/hub_ports.h"

namespace {
RTMPRegistryLink* s_registry = nullptr;
}  // namespace

RTMPRegistryLink* rtmp_registry() { return s_registry; }
void set_rtmp_registry(RTMPRegistryLink* registry) { s_registry = registry; }
