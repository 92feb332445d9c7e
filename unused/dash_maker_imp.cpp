#include "unused/dash_maker_imp.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <new>
#include <vector>

#include "runtime/diag.h"
#include "storage/file_utils.h"
#include "unused/file_helpers.h"

namespace {

constexpr size_t kCopyBlock = 8192;
constexpr int kMaxSameSecondBackups = 1000;

bool path_taken(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::shared_ptr<FILE> make_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return std::shared_ptr<FILE>();
  return std::shared_ptr<FILE>(f, [](FILE* p) { std::fclose(p); });
}

// Appends the whole file at `path` to `out`. The bytes appended; `whole` tells whether that is
// the file's size as measured first and every byte reached `out`. False when it cannot be read.
bool append_file(const std::string& path, FILE* out, uint64_t& size, bool& whole) {
  FILE* in = nullptr;
  uint64_t end = 0;
  if (!open_measured(path, in, end)) return false;
  bool write_failed = false;
  const uint64_t copied = copy_bytes(in, out, end, kCopyBlock, write_failed);
  std::fclose(in);
  whole = copied == end;
  size = copied;
  return true;
}

}  // namespace

DashMakerImp::DashMakerImp(const std::string& dir, const std::string& stream, bool vod,
                           unsigned bufSize)
    : DashMaker(vod), buf_size_(bufSize) {
  stream_name_ = stream;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == "/") return;  // no directory: every operation is refused
  dir_ = d;
  live_path_ = dir_ + "/live.m3u8";
  if (vod_) vod_path_ = dir_ + "/vod.m3u8";
  if (buf_size_ > 0) buffer_.reset(new (std::nothrow) char[buf_size_]);
  make_dirs(dir_);
}

DashMakerImp::~DashMakerImp() {
  ts_file_.reset();
  mp4_file_.reset();
  if (dir_.empty()) return;
  if (vod_) {
    closeOpenSegment();
    onWriteTsBackup();
    onWriteMp4Backup();
    return;
  }
  // Only what this store wrote goes: the directory is shared with the other packagers' files and
  // with the recordings of earlier streams.
  delete_file(live_path_);
  const int64_t first = std::max<int64_t>(0, counter_ - window_ - 4 - 1);
  for (int64_t n = first; n < counter_; ++n) {
    delete_file(fullPath(int(n), ".ts"));
    delete_file(fullPath(int(n), ".m4s"));
  }
}

std::string DashMakerImp::fullPath(int n, const std::string& ext) const {
  return dir_ + "/" + std::to_string(n) + ext;
}

std::string DashMakerImp::open(int n, const char* ext, std::shared_ptr<FILE>& file) {
  file.reset();
  if (dir_.empty()) return std::string();
  const std::string path = fullPath(n, ext);
  file = make_file(path);
  if (!file) {
    diag("create file falied, %s", path.c_str());
    return std::string();
  }
  if (buffer_) setvbuf(file.get(), buffer_.get(), _IOFBF, buf_size_);
  open_number_ = n;
  return std::to_string(n) + ext;
}

void DashMakerImp::onCloseTs() { closeSegment(ts_file_); }

void DashMakerImp::onCloseMp4() { closeSegment(mp4_file_); }

void DashMakerImp::closeSegment(std::shared_ptr<FILE>& file) {
  // The segmenter lists a segment once its file is said to be whole.
  bool whole = false;
  if (file) {
    whole = std::fflush(file.get()) == 0 && !std::ferror(file.get());
    file.reset();
  }
  segmentWritten(open_number_, whole);
}

std::string DashMakerImp::onOpenTs(int n) {
  mp4_file_.reset();
  return open(n, ".ts", ts_file_);
}

std::string DashMakerImp::onOpenMp4(int n) {
  ts_file_.reset();
  return open(n, ".m4s", mp4_file_);
}

void DashMakerImp::onDelTs(int n) {
  if (!vod_ && !dir_.empty()) delete_file(fullPath(n, ".ts"));
}

void DashMakerImp::onDelMp4(int n) {
  if (!vod_ && !dir_.empty()) delete_file(fullPath(n, ".m4s"));
}

void DashMakerImp::onWriteTs(const char* data, int length) {
  if (ts_file_ && data && length > 0) std::fwrite(data, 1, size_t(length), ts_file_.get());
}

void DashMakerImp::onWriteMp4(const char* data, int length) {
  if (!mp4_file_ || !data || length <= 0) return;
  std::fwrite(data, 1, size_t(length), mp4_file_.get());
  std::fflush(mp4_file_.get());  // listed right after: on disk before a player reads the list
}

void DashMakerImp::onWriteHlsLive(const std::string& text) {
  bool written = false;
  if (!dir_.empty()) {
    written = write_whole_file(live_path_, text.data(), text.size());
    if (!written) diag("create hls file falied, %s", live_path_.c_str());
  }
  // Retention counts from the playlist on disk.
  livePlaylistWritten(written);
}

void DashMakerImp::onWriteHlsVod(const std::string& text, const std::string& name) {
  if (dir_.empty()) return;
  std::string path;
  if (name.empty())
    path = vod_path_;
  else if (is_safe_relative_path(name))
    path = dir_ + "/" + name + ".m3u8";
  if (path.empty()) return;
  if (!write_whole_file(path, text.data(), text.size()))
    diag("create vod hls file falied, %s", path.c_str());
}

void DashMakerImp::onWriteTsBackup() {}

void DashMakerImp::onWriteMp4Backup() {
  if (dir_.empty()) return;
  auto listed = [this](const std::string& path) {
    for (const hlsSegment& s : live_list_)
      if (dir_ + "/" + s.name == path) return true;
    return false;
  };
  // Files held back by an earlier backup because the live playlist still named them.
  for (auto it = recycler_.begin(); it != recycler_.end();) {
    if (listed(*it)) {
      ++it;
    } else {
      delete_file(*it);
      it = recycler_.erase(it);
    }
  }

  const time_t now = time_t(nowMs() / 1000);
  tm local{};
  localtime_r(&now, &local);
  char day[32];
  char hms[32];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  std::strftime(hms, sizeof hms, "%H-%M-%S", &local);
  const std::string day_dir = dir_ + "/" + day;
  if (!make_dirs(day_dir)) {
    diag("hls(%p) create backup directory(%s) failed!", (void*)this, day_dir.c_str());
    return;
  }
  std::string time_name = hms;
  for (int i = 1; i <= kMaxSameSecondBackups; ++i) {
    const std::string b = day_dir + "/" + time_name;
    if (!path_taken(b + ".m4s") && !path_taken(b + ".info") && !path_taken(b + ".m3u8")) break;
    time_name = std::string(hms) + "_" + std::to_string(i);
  }
  const std::string base = day_dir + "/" + time_name;
  std::shared_ptr<FILE> box = path_taken(base + ".m4s") ? nullptr : make_file(base + ".m4s");
  std::shared_ptr<FILE> index = box ? make_file(base + ".info") : nullptr;
  if (!box || !index) {
    // Sources are deleted only once they are in a box: without one they wait for the next.
    diag("create file falied, %s", (base + (box ? ".info" : ".m4s")).c_str());
    if (box) {
      box.reset();
      delete_file(base + ".m4s");
    }
    return;
  }

  uint64_t offset = 0;
  std::string lines;
  std::vector<hlsSegment> copied;
  size_t done = 0;
  for (; done < vod_list_.size(); ++done) {
    const hlsSegment& seg = vod_list_[done];
    const std::string src = dir_ + "/" + seg.name;
    uint64_t size = 0;
    bool whole = false;
    if (!append_file(src, box.get(), size, whole)) continue;  // gone: nothing to keep
    // The box is failing: this segment and the rest stay for the next backup.
    if (!whole) break;
    lines += seg.name + "|" + std::to_string(size) + "|" + std::to_string(offset) + "\r\n";
    offset += size;
    copied.push_back(seg);
    // The live playlist may still name it; then it goes at a later backup.
    if (listed(src))
      recycler_.push_back(src);
    else
      delete_file(src);
  }
  std::fwrite(lines.data(), 1, lines.size(), index.get());
  index.reset();
  box.reset();

  const std::string name = std::string(day) + "/" + time_name;
  onWriteHlsVod(vodMp4Text(copied, name), name);
  vod_list_.erase(vod_list_.begin(), vod_list_.begin() + std::ptrdiff_t(done));
  if (vod_list_.empty())
    delete_file(dir_ + "/vod.m3u8");
  else
    makeVodMp4PlayList(std::string());
  // Beside the box, so the recording keeps the init segment its segments were written for.
  if (file_exists(getInitSegment())) copy_file(getInitSegment(), day_dir + "/init.mp4");
}
