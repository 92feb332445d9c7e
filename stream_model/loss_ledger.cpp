/*
 * Keeps the first kNamed loss texts joined with "; " and a count of every note. summary adds how
 * many went unnamed, and clear resets both.
 */
#include "stream_model/loss_ledger.h"

namespace {

std::string g_named;
uint64_t g_count = 0;

}  // namespace

namespace loss_ledger {

void note(const std::string& what) {
  if (g_count < kNamed) {
    if (!g_named.empty()) g_named += "; ";
    g_named += what;
  }
  ++g_count;
}

std::string summary() {
  if (g_count <= kNamed) return g_named;
  return g_named + "; and " + std::to_string(g_count - kNamed) + " more";
}

uint64_t count() { return g_count; }

void clear() {
  g_named.clear();
  g_count = 0;
}

}  // namespace loss_ledger
