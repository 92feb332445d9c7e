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
  const bool mp4 = RTMPConfig::mHlsMode != 0;
  if (!dir_.empty()) {
    // A segment still open is the stream's last: listed as any other, the recording's too. No
    // one continues this list (a later publisher's store starts its own from the first number),
    // so the live playlist then says it has ended.
    endTs(0);
    endLive(mp4);
  }
  closeSegmentFile();
  // The final backup below takes whatever a backup due now would.
  backups_.forget_due();
  collectBackup();
  if (vod_ && !dir_.empty()) backup(mp4 ? Form::Mp4 : Form::Ts, true);
  for (const std::string& path : recycler_) FileJobs::shared().remove(path);
  recycler_.clear();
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

void HlsMakerImp::onCloseTs() { closeSegmentFile(); }

void HlsMakerImp::onDropTs() {
  pending_.clear();
  if (open_path_.empty()) return;
  lost_->erase(open_name_);
  // Behind the bytes handed over before: the writer keeps the order.
  FileJobs::shared().remove(open_path_);
  open_path_.clear();
  open_name_.clear();
}

void HlsMakerImp::closeSegmentFile() {
  // The last bytes go first: the writer keeps the order.
  flushSegment();
  if (!open_path_.empty()) {
    std::weak_ptr<std::set<std::string>> lost = lost_;
    FileJobs::shared().close(open_path_, [lost, name = open_name_](int err) {
      if (err == 0) return;
      if (auto set = lost.lock()) set->insert(name);
    });
  }
  open_path_.clear();
  open_name_.clear();
}

std::string HlsMakerImp::openSegment(int n, const char* ext, const char* failure) {
  collectBackup();
  closeSegmentFile();
  if (dir_.empty()) return std::string();
  const std::string path = fullPath(n, ext);
  const std::string name = std::to_string(n) + ext;
  std::weak_ptr<std::set<std::string>> lost = lost_;
  // Held open by the writer until the cut: one open and one close per segment, not one per
  // hand-over of its bytes.
  if (FileJobs::shared().open(path, [lost, name](int err) {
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
  // Handed over before the packet would overflow the reserved buffer: a string that grew past it
  // would copy all it holds into one twice as large for each hand-over.
  if (!pending_.empty() && pending_.size() + size_t(length) > pending_.capacity()) flushSegment();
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

struct HlsMakerImp::BackupWork {
  // Given on the event thread before the hand-over.
  bool mp4 = false;
  std::string dir;
  std::string stream;
  bool map_in_backup = true;
  time_t now = 0;
  std::deque<hlsSegment> list;       // the VOD entries to fold, oldest first
  bool final = false;                // the stream's end: the writer also settles the running files
  std::deque<std::string> recycled;  // final: copies of earlier backups, deleted at the end
  std::shared_ptr<BackupWork> before;  // final: an earlier backup not taken in
  // Found by the writer.
  bool made = false;  // box, index and playlist written: `done` entries count as backed up
  size_t done = 0;    // entries of `list` dealt with (copied, or gone from the disk)
  std::deque<std::string> copied;  // the copied segment files
  std::string failure;             // for the log
  // Event thread: the writer's completion has run.
  bool finished = false;
};

namespace {

using BackupWork = HlsMakerImp::BackupWork;

// The stream has ended: what no backup could take stays in the running VOD playlist (it goes when
// nothing is left), and every copied segment file goes.
void settle_final(BackupWork& w) {
  if (!w.final) return;
  std::deque<hlsSegment> rest(w.list.begin() + std::ptrdiff_t(w.done), w.list.end());
  const std::string vod = w.dir + "/vod.m3u8";
  if (rest.empty()) {
    delete_file(vod);
  } else {
    const std::string text = HlsMaker::vodText(w.mp4, w.stream, w.map_in_backup, rest, "");
    replace_whole_file(vod, text.data(), text.size());
  }
  for (const std::string& path : w.recycled) delete_file(path);
  for (const std::string& path : w.copied) delete_file(path);
}

// One backup, on the file writer: name, box and index, then the playlist that lists them.
void write_backup(BackupWork& w) {
  if (w.before) {
    // What the earlier backup left undone comes first; its copies go with this backup's.
    BackupWork& b = *w.before;
    w.list.insert(w.list.begin(), b.list.begin() + std::ptrdiff_t(b.done), b.list.end());
    w.recycled.insert(w.recycled.end(), b.copied.begin(), b.copied.end());
    w.before.reset();
  }
  const char* box_ext = w.mp4 ? ".m4s" : ".ts";
  BackupName backup;
  if (!next_backup_name(w.dir, w.now, {box_ext, kRecordingIndexSuffix, ".m3u8"}, backup)) {
    // Nothing is touched: the next backup takes these segments as well.
    w.failure = "create backup directory(" + backup.day_dir + ") failed!";
    settle_final(w);
    return;
  }
  const std::string& base = backup.base;
  std::shared_ptr<FILE> box =
      path_taken(base + box_ext) ? nullptr : HlsMakerImp::makeFile(base + box_ext);
  std::shared_ptr<FILE> index = box ? HlsMakerImp::makeFile(base + kRecordingIndexSuffix) : nullptr;
  if (!box || !index) {
    // Without both files the backup could not be served: keep the VOD list for the next one.
    w.failure =
        "create backup file(" + base + (box ? kRecordingIndexSuffix : box_ext) + ") failed!";
    if (box) {
      box.reset();
      delete_file(base + box_ext);
    }
    settle_final(w);
    return;
  }

  uint64_t offset = 0;
  std::string lines;
  bool write_failed = false;
  if (w.mp4) {
    FILE* in = nullptr;
    uint64_t size = 0;
    if (open_measured(w.dir + "/init.mp4", in, size)) {
      const uint64_t n = copy_bytes(in, box.get(), size, kInitCopyBlock, write_failed);
      std::fclose(in);
      append_index_entry(lines, "init.mp4", n, offset);
      offset += n;
    }
  }
  std::deque<hlsSegment> copied;
  for (; w.done < w.list.size() && !write_failed; ++w.done) {
    const hlsSegment& seg = w.list[w.done];
    const std::string src = w.dir + "/" + seg.name;
    FILE* in = nullptr;
    uint64_t size = 0;
    if (!open_measured(src, in, size)) continue;  // lost: neither in the box nor listed
    const uint64_t n = copy_bytes(in, box.get(), size, kSegmentCopyBlock, write_failed);
    std::fclose(in);
    if (write_failed) break;  // the box is failing: this segment and the rest wait for the next
    append_index_entry(lines, seg.name, n, offset);
    offset += n;
    copied.push_back(seg);
    w.copied.push_back(src);
  }
  std::fwrite(lines.data(), 1, lines.size(), index.get());
  index.reset();
  box.reset();
  // Last, and whole or not at all: what a player finds listed is in the box.
  const std::string name = backup.day + "/" + backup.time_name;
  const std::string text = HlsMaker::vodText(w.mp4, w.stream, w.map_in_backup, copied, name);
  if (replace_whole_file(base + ".m3u8", text.data(), text.size()) != 0)
    w.failure = "write backup playlist(" + base + ".m3u8) failed!";
  w.made = true;
  settle_final(w);
}

}  // namespace

void HlsMakerImp::backup(Form form, bool final) {
  if (dir_.empty()) return;
  collectBackup();
  if (!final && !backups_.may_start()) {
    again_form_ = form;
    return;
  }
  auto work = std::make_shared<BackupWork>();
  work->mp4 = form == Form::Mp4;
  work->dir = dir_;
  work->stream = stream_name_;
  work->map_in_backup = rules_.map_in_backup;
  work->now = time_t(nowMs() / 1000);
  work->final = final;
  // An earlier backup still out holds the front of the VOD list: the final one takes the rest,
  // and that backup's leftovers by way of `before`.
  const size_t taken = backups_.out() ? backups_.out()->list.size() : 0;
  work->list.assign(vod_list_.begin() + std::ptrdiff_t(std::min(taken, vod_list_.size())),
                    vod_list_.end());
  if (final) {
    work->before = backups_.take_out();
    work->recycled.swap(recycler_);
    backups_.start_final(work, &write_backup);
    return;
  }
  backups_.start(work, &write_backup);
  // Done at once when no writer thread runs.
  collectBackup();
}

void HlsMakerImp::collectBackup() {
  const std::shared_ptr<BackupWork> w = backups_.take_done();
  if (!w) return;
  if (w->made) {
    vod_list_.erase(vod_list_.begin(),
                    vod_list_.begin() + std::ptrdiff_t(std::min(w->done, vod_list_.size())));
    // The running VOD playlist stops naming the backed-up segments before any of their files go.
    if (vod_list_.empty())
      FileJobs::shared().remove(vod_path_);
    else if (w->mp4)
      makeVodMp4PlayList(std::string());
    else
      makeVodTsPlayList(std::string());
    // Keep at least the live window on disk: the live playlist still names those files.
    const size_t keep = std::max<size_t>(RTMPConfig::mHlsVodCache, size_t(window_));
    for (std::string& path : w->copied) recycler_.push_back(std::move(path));
    while (recycler_.size() > keep) {
      FileJobs::shared().remove(recycler_.front());
      recycler_.pop_front();
    }
  }
  if (backups_.again()) backup(again_form_);
}
