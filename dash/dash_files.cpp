#include "dash/dash_files.h"

#include <sys/types.h>

#include <algorithm>

#include "recordings/recording_index.h"
#include "libdash/dash_mpd.h"
#include "runtime/file_jobs.h"
#include "runtime/file_utils.h"
#include "runtime/rtmp_config.h"

namespace {

constexpr size_t kCopyBlock = 4196;

// The live manifest names the newest kDashTimelineWindow segments of a track: those files stay
// on disk whatever the cache settings say.
uint64_t at_least_window(uint64_t configured) {
  return std::max<uint64_t>(configured, kDashTimelineWindow);
}

}  // namespace

void mark_dash_listed(std::deque<DashFile>& files, int64_t now, int64_t target_ms) {
  const size_t listed = std::min<size_t>(files.size(), size_t(kDashTimelineWindow));
  if (listed == 0) return;
  const size_t first = files.size() - listed;
  // From the first listed start to the end of the newest segment (at most one target long), then
  // one target more.
  const int64_t span =
      files.back().start - files[first].start + 2 * std::max<int64_t>(target_ms, 0);
  for (size_t i = first; i < files.size(); ++i) {
    files[i].listed_at = now;
    files[i].keep_until = now + span;
  }
}

void recycle_dash_file(int64_t start, std::deque<DashFile>& files, const std::string& directory,
                       int64_t now) {
  const uint64_t keep = at_least_window(RTMPConfig::mDashLiveCache);
  const int64_t age = int64_t(RTMPConfig::mDashDuration) * 1000;
  while (files.size() > keep) {
    const DashFile& oldest = files.front();
    if (start - oldest.start < age) break;
    // A wall clock set back by more than the wait would keep the file for ever.
    if (now < oldest.keep_until && now >= oldest.listed_at) break;
    FileJobs::shared().remove(directory + oldest.name);
    files.pop_front();
  }
}

bool backup_file(std::deque<DashFile>& files, int64_t newest, const std::string& directory,
                 const std::shared_ptr<FILE>& box, uint64_t& offset, std::string& index,
                 std::deque<std::string>& recycler) {
  const uint64_t keep = at_least_window(RTMPConfig::mDashVodCache);
  while (!files.empty() && files.front().start <= newest) {
    const DashFile& entry = files.front();
    const std::string src = directory + entry.name;
    FILE* in = std::fopen(src.c_str(), "rb");
    off_t size = -1;
    if (in && fseeko(in, 0, SEEK_END) == 0) size = ftello(in);
    if (!in || size < 0 || fseeko(in, 0, SEEK_SET) != 0) {
      // Gone from the disk: it can be neither in the box nor served.
      if (in) std::fclose(in);
      files.pop_front();
      continue;
    }
    bool write_failed = false;
    const uint64_t copied = copy_bytes(in, box.get(), uint64_t(size), kCopyBlock, write_failed);
    std::fclose(in);
    if (write_failed) return false;  // this entry and the rest wait for the next backup
    append_index_entry(index, entry.name.substr(1), copied, offset);
    offset += copied;
    recycler.push_back(src);
    while (recycler.size() > keep) {
      delete_file(recycler.front());
      recycler.pop_front();
    }
    files.pop_front();
  }
  return true;
}
