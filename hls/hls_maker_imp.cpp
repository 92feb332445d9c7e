#include "hls/hls_maker_imp.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <new>

#include "recordings/backup_name.h"
#include "recordings/recording_index.h"
#include "runtime/diag.h"
#include "runtime/file_jobs.h"
#include "runtime/file_utils.h"
#include "runtime/rtmp_config.h"

namespace {

constexpr size_t kSegmentCopyBlock = 4196;
constexpr size_t kInitCopyBlock = 8192;
bool path_taken(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

HlsMakerImp::HlsMakerImp(const std::string& dir, const std::string& stream, bool vod,
                         unsigned bufSize)
    : HlsMaker(vod), buf_size_(bufSize) {
  stream_name_ = stream;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == "/") return;  // no directory: every operation is refused
  dir_ = d;
  live_path_ = dir_ + "/live.m3u8";
  if (vod_) vod_path_ = dir_ + "/vod.m3u8";
  // Not checked here: a directory that cannot be made shows up as the failures of its files.
  FileJobs::shared().make_dirs(dir_);
}

HlsMakerImp::~HlsMakerImp() {
  flushSegment();
  open_path_.clear();
  if (vod_ && !dir_.empty()) {
    // The segment being written belongs to the recording too.
    closeOpenSegment();
    if (RTMPConfig::mHlsMode == 0)
      onWriteTsBackup();
    else
      onWriteMp4Backup();
  }
}

std::string HlsMakerImp::fullPath(int n, const std::string& ext) const {
  return dir_ + "/" + std::to_string(n) + ext;
}

std::string HlsMakerImp::getInitSegment() const { return dir_ + "/init.mp4"; }

std::shared_ptr<FILE> HlsMakerImp::makeFile(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::shared_ptr<FILE>();
  return std::shared_ptr<FILE>(f, [](FILE* p) { std::fclose(p); });
}

void HlsMakerImp::flushSegment() {
  if (open_path_.empty() || pending_.empty()) return;
  std::weak_ptr<std::set<std::string>> lost = lost_;
  std::string name = open_name_;
  FileJobs::shared().append(open_path_, std::move(pending_), [lost, name](int err) {
    if (err == 0) return;
    if (auto set = lost.lock()) set->insert(name);
  });
  pending_ = std::string();
}

std::string HlsMakerImp::openSegment(int n, const char* ext, const char* failure) {
  // The previous segment's last bytes go first: the writer keeps the order.
  flushSegment();
  open_path_.clear();
  open_name_.clear();
  if (dir_.empty()) return std::string();
  const std::string path = fullPath(n, ext);
  const std::string name = std::to_string(n) + ext;
  std::weak_ptr<std::set<std::string>> lost = lost_;
  if (FileJobs::shared().create(path, [lost, name](int err) {
        if (err == 0) return;
        if (auto set = lost.lock()) set->insert(name);
      }) != 0) {
    // Known at once: no segment is open, and the next key unit tries again.
    lost_->erase(name);
    diag(failure, path.c_str());
    return std::string();
  }
  open_path_ = path;
  open_name_ = name;
  return open_name_;
}

std::string HlsMakerImp::onOpenTs(int n) {
  return openSegment(n, ".ts", "create ts file( %s ) falied.");
}

std::string HlsMakerImp::onOpenMp4(int n) {
  return openSegment(n, ".m4s", "create mp4 file( %s ) falied.");
}

bool HlsMakerImp::segmentLost(const std::string& name) {
  if (lost_->erase(name) == 0) return false;
  diag("hls(%p) segment file( %s ) could not be written whole: not listed", (void*)this,
       (dir_ + "/" + name).c_str());
  FileJobs::shared().remove(dir_ + "/" + name);
  return true;
}

void HlsMakerImp::onDelTs(int n) {
  if (!vod_ && !dir_.empty()) FileJobs::shared().remove(fullPath(n, ".ts"));
}

void HlsMakerImp::onDelMp4(int n) {
  if (!vod_ && !dir_.empty()) FileJobs::shared().remove(fullPath(n, ".m4s"));
}

void HlsMakerImp::onWriteTs(const char* data, int length) {
  if (open_path_.empty() || !data || length <= 0) return;
  if (pending_.capacity() < buf_size_) pending_.reserve(buf_size_);
  pending_.append(data, size_t(length));
  if (pending_.size() >= buf_size_) flushSegment();
}

void HlsMakerImp::onWriteMp4(const char* data, int length) {
  if (open_path_.empty() || !data || length <= 0) return;
  // Each call is a whole segment that is listed right after: handed over now, it is on disk
  // before the playlist that names it.
  pending_.append(data, size_t(length));
  flushSegment();
}

void HlsMakerImp::onWriteHlsLive(const std::string& text) {
  if (dir_.empty()) return;
  FileJobs::shared().replace(live_path_, text);
}

void HlsMakerImp::onWriteHlsVod(const std::string& text, const std::string& name) {
  if (dir_.empty()) return;
  std::string path;
  if (name.empty()) {
    path = vod_path_;
  } else if (is_safe_relative_path(name)) {
    path = dir_ + "/" + name + ".m3u8";
  }
  if (path.empty()) return;
  FileJobs::shared().replace(path, text);
}

void HlsMakerImp::onWriteTsBackup() { backup(Form::Ts); }
void HlsMakerImp::onWriteMp4Backup() { backup(Form::Mp4); }

void HlsMakerImp::backup(Form form) {
  if (dir_.empty()) return;
  // The backup reads the segment files back: what the writer still holds must be on disk first.
  flushSegment();
  FileJobs::shared().drain();
  const char* box_ext = form == Form::Ts ? ".ts" : ".m4s";
  BackupName backup;
  if (!next_backup_name(dir_, time_t(nowMs() / 1000), {box_ext, kRecordingIndexSuffix, ".m3u8"},
                        backup)) {
    // Nothing is touched: the next due cut takes these segments as well.
    diag("hls(%p) create backup directory(%s) failed!", (void*)this, backup.day_dir.c_str());
    return;
  }
  const std::string& base = backup.base;
  std::shared_ptr<FILE> box = path_taken(base + box_ext) ? nullptr : makeFile(base + box_ext);
  std::shared_ptr<FILE> index = box ? makeFile(base + kRecordingIndexSuffix) : nullptr;
  if (!box || !index) {
    // Without both files the backup could not be served: keep the VOD list for the next one.
    const std::string failed = base + (box ? kRecordingIndexSuffix : box_ext);
    if (box) {
      box.reset();
      delete_file(base + box_ext);
    }
    diag("hls(%p) create backup file(%s) failed!", (void*)this, failed.c_str());
    return;
  }

  uint64_t offset = 0;
  std::string lines;
  bool write_failed = false;
  if (form == Form::Mp4) {
    FILE* in = nullptr;
    uint64_t size = 0;
    if (open_measured(getInitSegment(), in, size)) {
      const uint64_t n = copy_bytes(in, box.get(), size, kInitCopyBlock, write_failed);
      std::fclose(in);
      append_index_entry(lines, "init.mp4", n, offset);
      offset += n;
    }
  }

  const size_t keep = std::max<size_t>(RTMPConfig::mHlsVodCache, size_t(window_));
  std::deque<hlsSegment> copied;
  size_t done = 0;  // entries of the VOD list dealt with (copied, or gone from the disk)
  for (; done < vod_list_.size() && !write_failed; ++done) {
    const hlsSegment& seg = vod_list_[done];
    const std::string src = dir_ + "/" + seg.name;
    FILE* in = nullptr;
    uint64_t size = 0;
    if (!open_measured(src, in, size)) continue;  // lost: neither in the box nor listed
    const uint64_t n = copy_bytes(in, box.get(), size, kSegmentCopyBlock, write_failed);
    std::fclose(in);
    if (write_failed) break;  // the box is failing: this segment and the rest wait for the next
    append_index_entry(lines, seg.name, n, offset);
    offset += n;
    copied.push_back(seg);
    recycler_.push_back(src);
    // Keep at least the live window on disk: the live playlist still names those files.
    while (recycler_.size() > keep) {
      delete_file(recycler_.front());
      recycler_.pop_front();
    }
  }
  std::fwrite(lines.data(), 1, lines.size(), index.get());
  index.reset();
  box.reset();

  const std::string name = backup.day + "/" + backup.time_name;
  onWriteHlsVod(form == Form::Ts ? vodTsText(copied, name) : vodMp4Text(copied, name), name);
  vod_list_.erase(vod_list_.begin(), vod_list_.begin() + std::ptrdiff_t(done));
  if (vod_list_.empty()) {
    delete_file(dir_ + "/vod.m3u8");
  } else if (form == Form::Ts) {
    makeVodTsPlayList(std::string());
  } else {
    makeVodMp4PlayList(std::string());
  }
}
