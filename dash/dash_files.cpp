#include "dash/dash_files.h"

#include <algorithm>
#include <cstdint>

#include "mpd/dash_mpd.h"
#include "storage/file_jobs.h"
#include "storage/file_utils.h"
#include "config/rtmp_config.h"
#include "runtime/byte_order.h"

uint64_t dash_files_kept(uint64_t configured) {
  return std::max<uint64_t>(configured, kDashTimelineWindow);
}

void mark_dash_listed(std::vector<DashFile>& files, int64_t now, int64_t target_ms,
                      const std::vector<int64_t>& named) {
  if (named.empty()) return;
  // From the first listed start to the end of the newest segment (at most one target long), then
  // one target more.
  const int64_t span = named.back() - named.front() + 2 * std::max<int64_t>(target_ms, 0);
  for (DashFile& f : files) {
    if (std::binary_search(named.begin(), named.end(), f.start)) {
      f.listed_at = now;
      f.keep_until = now + span;
      f.named = true;
    } else if (f.named) {
      // The replaced manifest named it and this one does not: a player that fetched it just now
      // may still play all of it.
      f.keep_until = now + (f.keep_until - f.listed_at);
      f.listed_at = now;
      f.named = false;
    }
  }
}

void recycle_dash_file(int64_t start, std::vector<DashFile>& files, const std::string& directory,
                       int64_t now) {
  const uint64_t keep = dash_files_kept(RTMPConfig::mDashLiveCache);
  const int64_t age = int64_t(RTMPConfig::mDashDuration) * 1000;
  size_t gone = 0;
  while (files.size() - gone > keep) {
    const DashFile& oldest = files[gone];
    if (start - oldest.start < age) break;
    // The manifest on disk still names it: the newer ones could not be written (a full disk), and
    // a player reading that manifest must find what it lists.
    if (oldest.named) break;
    // A wall clock set back by more than the wait would keep the file for ever.
    if (now < oldest.keep_until && now >= oldest.listed_at) break;
    FileJobs::shared().remove(directory + oldest.name);
    ++gone;
  }
  files.erase(files.begin(), files.begin() + std::ptrdiff_t(gone));
}

int64_t mdat_payload_size(const std::string& head) {
  if (head.size() < 8 || head.compare(head.size() - 4, 4, "mdat") != 0) return -1;
  const uint32_t box = read_be32(head.data() + head.size() - 8);
  return box < 8 ? -1 : int64_t(box) - 8;
}

std::string fit_head_in_room(const std::string& head, size_t room) {
  if (room == head.size()) return head;
  if (room < head.size() + 8 || room - head.size() > UINT32_MAX) return std::string();
  const uint32_t pad = uint32_t(room - head.size());
  size_t at = 0;
  if (head.size() >= 8 && head.compare(4, 4, "styp") == 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(head.data());
    const size_t styp =
        (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
    if (styp >= 8 && styp <= head.size()) at = styp;
  }
  std::string out;
  out.reserve(room);
  out.append(head, 0, at);
  out.push_back(char(pad >> 24));
  out.push_back(char(pad >> 16));
  out.push_back(char(pad >> 8));
  out.push_back(char(pad));
  out.append("free");
  out.append(pad - 8, '\0');
  out.append(head, at, std::string::npos);
  return out;
}
