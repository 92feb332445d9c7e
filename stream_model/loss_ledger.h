#pragma once
// Media the server meant to keep and could not: segments that could not be written whole, backups
// that lost segments, frames a packager had to refuse. The stream that lost them says so in its own
// line as it happens; each such loss is also noted here, once, so that the stop's closing line can
// tell whether anything was lost during the server's life instead of claiming "nothing lost" on a
// full disk.
//
// Event thread only (the file writer's completions run there too).
#include <cstddef>
#include <cstdint>
#include <string>

namespace loss_ledger {

// Entries named in full in the summary; the ones past it are only counted, so a flood of
// failing streams cannot make the closing line unbounded.
constexpr size_t kNamed = 8;

// One loss: `what` names the stream (never its key) and what it lost, e.g.
// "_default_/cam1 hls: 3 segments not written".
void note(const std::string& what);
// The losses noted so far, joined with "; " ("" when none): the first kNamed in full, then
// "and N more".
std::string summary();
// How many losses were noted.
uint64_t count();
// Forgets every loss (tests).
void clear();

}  // namespace loss_ledger
