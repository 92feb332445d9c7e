#include "hls/hls_maker_imp.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <new>

#include "runtime/diag.h"
#include "storage/file_utils.h"
#include "config/rtmp_config.h"
#include "storage/dir_identity.h"
#include "storage/name_series.h"
#include "storage/whole_backup.h"

namespace {

// The number of one of the store's own segment files ("<dir>/12.ts" gives 12); -1 for another.
int64_t file_number(const std::string& path) {
  const size_t slash = path.rfind('/');
  const char* name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
  char* end = nullptr;
  const long long n = std::strtoll(name, &end, 10);
  return end != name && *end == '.' ? int64_t(n) : -1;
}

int errno_or(int fallback) { return errno != 0 ? errno : fallback; }

}  // namespace

// Touched only by whichever thread runs the file jobs (the writer's, or the caller's when none
// runs): the directory as the last check found it.
struct HlsMakerImp::WriterSide {
  uint32_t generation = 0;  // times the directory was found gone (and made again)
  DirIdentity dir;
};

HlsMakerImp::HlsMakerImp(const std::string& dir, const std::string& stream, bool vod,
                         unsigned bufSize)
    : HlsMaker(vod),
      buf_size_(bufSize),
      link_(std::make_shared<Link>(Link{this})),
      writer_(std::make_shared<WriterSide>()),
      losses_("hls", this, stream, "hls") {
  stream_name_ = stream;
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d.empty() || d == "/") return;  // no directory: every operation is refused
  dir_ = d;
  live_path_ = dir_ + "/live.m3u8";
  if (vod_) vod_path_ = dir_ + "/vod.m3u8";
  // Not checked here: a directory that cannot be made shows up as the failures of its files.
  FileJobs::shared().make_dirs(dir_);
  // Where an earlier list of the directory left its numbers: read behind the writer's earlier
  // jobs (an ended packager's last lists among them).
  numbers_known_ = false;
  auto found = std::make_shared<NameSeries>();
  FileJobs::shared().run(
      [found, dir = dir_] {
        *found = read_name_series(dir);
        return 0;
      },
      heard([found](HlsMakerImp& s, int) {
        // Recalled behind the read: a clean-up that removed the files before it has noted them.
        NameSeries series = *found;
        series.merge_bounds(NameSeriesMemory::shared().recall(s.dir_));
        s.continueNumbers(series.hls_next);
        s.numbers_known_ = true;
      }));
}

HlsMakerImp::~HlsMakerImp() {
  destroying_ = true;
  if (!final_started_) {
    finishing_ = true;
    {
      Turn turn(*this);
      if (!dir_.empty()) endTs(0);
      closeSegmentFile();
    }
    // What the writer has not answered by now stays out of the lists.
    startFinal();
  }
  report();
  link_->store = nullptr;
}

void HlsMakerImp::finish(std::unique_ptr<HlsMakerImp> store) {
  HlsMakerImp* s = store.release();
  if (!s) return;
  s->finishing_ = true;
  {
    Turn turn(*s);
    // A segment still open is the stream's last: listed as any other, the recording's too.
    if (!s->dir_.empty()) s->endTs(0);
    s->closeSegmentFile();
  }
  if (s->settled() && !s->final_started_) s->startFinal();
  s->endIfDone();
}

void HlsMakerImp::setOwner(const char* tag, const void* self, std::string label) {
  tag_ = tag;
  self_ = self;
  losses_.set_owner(tag, self, std::move(label));
}

FileJobs::Done HlsMakerImp::heard(std::function<void(HlsMakerImp&, int)> then) {
  return [link = link_, then = std::move(then)](int err) {
    HlsMakerImp* s = link->store;
    if (!s) return;
    {
      Turn turn(*s);
      then(*s, err);
    }
    if (s->finishing_ && !s->final_started_ && s->settled() && !s->inTurn()) s->startFinal();
    s->endIfDone();
  };
}

void HlsMakerImp::startFinal() {
  final_started_ = true;
  const bool mp4 = RTMPConfig::mHlsMode != 0;
  // Inside a turn: the last job's completion, when it comes at once, must not let the store go
  // while this runs (its caller lets it go, endIfDone).
  Turn turn(*this);
  // No one continues this list (a later publisher's store starts its own, numbered on from this
  // one's), so the live playlist says it has ended.
  if (!dir_.empty()) endLive(mp4);
  // The final backup below takes whatever a backup due now would.
  backups_.forget_due();
  collectBackup();
  if (vod_ && !dir_.empty()) backup(mp4 ? Form::Mp4 : Form::Ts, true);
  for (const std::string& path : recycler_) FileJobs::shared().remove(path);
  recycler_.clear();
  if (!dir_.empty()) FileJobs::shared().release_dir(dir_);  // the writer's descriptor of it
  // Behind everything this store handed over: its completion is the store's last.
  FileJobs::shared().run([] { return 0; }, heard([](HlsMakerImp& s, int) { s.ended_ = true; }));
}

void HlsMakerImp::endIfDone() {
  if (!finishing_ || !ended_ || destroying_ || inTurn()) return;
  report();
  delete this;
}

std::string HlsMakerImp::fullPath(int n, const std::string& ext) const {
  return dir_ + "/" + std::to_string(n) + ext;
}

std::string HlsMakerImp::getInitSegment() const { return dir_ + "/init.mp4"; }

// ---------------------------------------------------------------------------------------------
// segments

void HlsMakerImp::flushSegment() {
  if (open_path_.empty() || pending_.empty()) return;
  // A failure of any hand-over is told by the close.
  FileJobs::shared().append(open_path_, std::move(pending_));
  pending_ = std::string();
}

void HlsMakerImp::onCloseTs() { closeSegmentFile(); }

void HlsMakerImp::onCloseMp4() { closeSegmentFile(); }

void HlsMakerImp::onDropTs() {
  pending_.clear();
  if (open_path_.empty()) return;
  // Behind the bytes handed over before: the writer keeps the order.
  FileJobs::shared().remove(open_path_);
  open_path_.clear();
  open_name_.clear();
}

void HlsMakerImp::closeSegmentFile() {
  // The last bytes go first: the writer keeps the order.
  flushSegment();
  if (!open_path_.empty()) {
    const bool mp4 =
        open_name_.size() > 4 && open_name_.compare(open_name_.size() - 4, 4, ".m4s") == 0;
    FileJobs::shared().close(open_path_, heard([n = open_number_, name = open_name_,
                                                path = open_path_, mp4](HlsMakerImp& s, int err) {
                               s.segmentClosed(n, name, path, mp4, err);
                             }));
  }
  open_path_.clear();
  open_name_.clear();
}

void HlsMakerImp::segmentClosed(int64_t number, const std::string& name, const std::string& path,
                                bool mp4, int err) {
  // An fMP4 segment plays only behind its init segment: without it on disk it is no use.
  if (err == 0 && mp4 && !init_ok_) err = init_err_ != 0 ? init_err_ : ENOENT;
  if (err != 0) {
    losses_.segments_lost();
    noteFailure("segment " + name, err);
    FileJobs::shared().remove(path);
  }
  segmentWritten(number, err == 0);
}

void HlsMakerImp::checkDirectory() {
  const uint64_t ticket = expectDirectoryCheck();
  struct Found {
    bool gone = false;
    bool init_written = false;  // the init segment was written again
    int init_err = 0;
  };
  auto found = std::make_shared<Found>();
  const std::string init_path = getInitSegment();
  FileJobs::shared().run(
      [w = writer_, dir = dir_, init = init_, init_path, found] {
        struct stat st;
        // Made again by another hand (a clean-up, the other packager of the stream) is gone too:
        // the files in it are not the ones listed.
        if (w->dir.look(dir, st) != DirIdentity::Seen::Same) {
          if (!make_dirs(dir) || w->dir.look(dir, st) == DirIdentity::Seen::Missing)
            return errno_or(EIO);
          if (w->dir.known()) {
            found->gone = true;
            ++w->generation;
          }
        }
        // An init segment taken away from a directory left standing (a removal cut short) is
        // written again as one whose directory went: without it no fMP4 segment plays.
        if (init && (found->gone || (w->dir.known() && !is_regular_file(init_path)))) {
          found->init_written = true;
          found->init_err = replace_whole_file(init_path, init->data(), init->size());
        }
        w->dir.know(st);
        return 0;
      },
      heard([ticket, found](HlsMakerImp& s, int err) {
        if (err != 0) s.noteFailure("directory " + s.dir_, err);
        if (found->init_written && s.init_) {
          s.init_ok_ = found->init_err == 0;
          s.init_err_ = found->init_err;
          if (!s.init_ok_) s.noteFailure("init.mp4", found->init_err);
        }
        s.directoryChecked(ticket, found->gone);
      }));
}

std::string HlsMakerImp::openSegment(int n, const char* ext) {
  collectBackup();
  closeSegmentFile();
  if (dir_.empty()) return std::string();
  checkDirectory();
  const std::string path = fullPath(n, ext);
  const std::string name = std::to_string(n) + ext;
  // Held open by the writer until the cut: one open and one close per segment, not one per
  // hand-over of its bytes.
  const int err = FileJobs::shared().open(path);
  if (err != 0) {
    // Known at once: no segment is open, and the next key unit tries again.
    FileJobs::shared().close(path);
    losses_.segments_lost();
    noteFailure("segment " + name, err);
    return std::string();
  }
  open_path_ = path;
  open_name_ = name;
  open_number_ = n;
  return open_name_;
}

std::string HlsMakerImp::onOpenTs(int n) { return openSegment(n, ".ts"); }

std::string HlsMakerImp::onOpenMp4(int n) {
  // An init segment that could not be written is written again ahead of the next segment.
  if (init_ && !init_ok_ && init_writes_ == 0 && !dir_.empty()) writeInit();
  return openSegment(n, ".m4s");
}

int HlsMakerImp::setInitSegment(std::string bytes) {
  init_ = std::make_shared<const std::string>(std::move(bytes));
  init_ok_ = false;
  if (dir_.empty()) return ENOENT;
  writeInit();
  return init_ok_ || init_writes_ > 0 ? 0 : init_err_;
}

void HlsMakerImp::writeInit() {
  ++init_writes_;
  // Written aside and renamed, so a cut-short init.mp4 never stands.
  FileJobs::shared().replace(getInitSegment(), *init_, heard([](HlsMakerImp& s, int err) {
                               --s.init_writes_;
                               s.init_ok_ = err == 0;
                               s.init_err_ = err;
                               if (err != 0) s.noteFailure("init.mp4", err);
                             }));
}

void HlsMakerImp::onDelTs(int n) {
  if (!vod_ && !dir_.empty()) FileJobs::shared().remove(fullPath(n, ".ts"));
}

void HlsMakerImp::onDelMp4(int n) {
  if (!vod_ && !dir_.empty()) FileJobs::shared().remove(fullPath(n, ".m4s"));
}

void HlsMakerImp::onWriteTs(const char* data, int length) {
  if (open_path_.empty() || !data || length <= 0) return;
  // An access unit's packets come at once, a key picture's larger than a hand-over: they go in
  // pieces that fill the buffer to its size and no further (a string that grew past it would
  // copy all it holds into one twice as large for each hand-over). The file is one run of bytes,
  // so where a piece ends inside a packet is of no matter.
  const size_t limit = buf_size_ > 0 ? size_t(buf_size_) : size_t(length);
  size_t left = size_t(length);
  while (left > 0) {
    if (pending_.size() >= limit) {
      flushSegment();
      // The segment went meanwhile (its hand-over waited for the writer): nowhere to go.
      if (open_path_.empty() || pending_.size() >= limit) return;
    }
    const size_t take = std::min(left, limit - pending_.size());
    FileJobs::gather_room(pending_, take, limit);
    pending_.append(data, take);
    data += take;
    left -= take;
  }
  if (pending_.size() >= limit) flushSegment();
}

void HlsMakerImp::onWriteMp4(const char* data, int length) {
  if (open_path_.empty() || !data || length <= 0) return;
  // Each call is a whole segment, closed right after.
  pending_.append(data, size_t(length));
  flushSegment();
}

// ---------------------------------------------------------------------------------------------
// playlists

// A running playlist as handed to the writer, which looks at each file it names right before it
// replaces the one on disk.
struct HlsMakerImp::ListWork {
  std::string path;
  std::string text;  // as composed
  bool live = true;
  Composing form;
  std::string dir;
  std::string stream;
  bool map_in_backup = true;
  std::vector<hlsSegment> list;  // what the text names
  int64_t discontinuity_seq = 0;
  int64_t target = 0;  // the live list's target duration so far
  std::shared_ptr<WriterSide> writer;
  uint32_t generation = 0;  // of the directory the list names files in
  // Found by the writer.
  bool stale = false;  // the directory was made again since: nothing written
};

namespace {

// On the writer: the playlist names only what is on disk now. Composed again without what went,
// and removed when nothing it would name is left (the next segment listed writes it again).
int write_list(HlsMakerImp::ListWork& w) {
  if (w.writer->generation != w.generation) {
    w.stale = true;  // a list composed before the directory went names files that went with it
    return 0;
  }
  std::vector<hlsSegment> kept;
  int64_t discontinuity_seq = w.discontinuity_seq;
  // fMP4 segments play only behind the init segment the playlist maps.
  if (!w.form.mp4 || w.list.empty() || is_regular_file(w.dir + "/init.mp4")) {
    const HlsMaker::OnDisk there = [&w](const hlsSegment& seg) {
      return is_regular_file(w.dir + "/" + seg.name);
    };
    kept = w.live ? HlsMaker::liveOnDisk(w.list, there, discontinuity_seq)
                  : HlsMaker::vodOnDisk(w.list, there);
  }
  if (kept.size() == w.list.size()) return replace_whole_file(w.path, w.text.data(), w.text.size());
  if (kept.empty()) {
    errno = 0;
    return delete_file(w.path) ? 0 : errno_or(EIO);
  }
  const std::string text =
      w.live
          ? HlsMaker::liveText(w.form.mp4, w.form.end, w.stream, kept, discontinuity_seq, w.target)
          : HlsMaker::vodText(w.form.mp4, w.stream, w.map_in_backup, kept, "");
  return replace_whole_file(w.path, text.data(), text.size());
}

}  // namespace

void HlsMakerImp::writeList(const std::string& path, const std::string& text, Names names,
                            std::function<void(HlsMakerImp&, bool, int)> then) {
  const bool live = names == Names::Live;
  auto work = std::make_shared<ListWork>();
  work->path = path;
  work->text = text;
  work->live = live;
  work->form = composing_;
  work->dir = dir_;
  work->stream = stream_name_;
  work->map_in_backup = rules_.map_in_backup;
  // A backup's playlist names the copies in its box, not the files here.
  if (names != Names::Backup) work->list = live ? live_list_ : vod_list_;
  work->discontinuity_seq = discontinuitySequence();
  work->target = targetDuration();
  work->writer = writer_;
  work->generation = generation_;
  FileJobs::shared().run([work] { return write_list(*work); },
                         heard([work, then = std::move(then)](HlsMakerImp& s, int err) {
                           if (work->stale)
                             then(s, false, ECANCELED);
                           else
                             then(s, err == 0, err);
                         }));
}

void HlsMakerImp::onWriteHlsLive(const std::string& text) {
  if (dir_.empty()) {
    livePlaylistWritten(false);
    return;
  }
  writeList(live_path_, text, Names::Live, [](HlsMakerImp& s, bool ok, int err) {
    if (ok)
      s.losses_.run_over();  // a segment is listed again
    else if (err != ECANCELED)
      s.noteFailure("playlist live.m3u8", err);
    s.livePlaylistWritten(ok);
  });
}

void HlsMakerImp::onWriteHlsVod(const std::string& text, const std::string& name) {
  if (dir_.empty()) return;
  if (!name.empty()) {
    if (!is_safe_relative_path(name)) return;
    const std::string path = dir_ + "/" + name + ".m3u8";
    writeList(path, text, Names::Backup, [path](HlsMakerImp& s, bool ok, int err) {
      if (!ok && err != ECANCELED) s.noteFailure("playlist " + path, err);
    });
    return;
  }
  const uint64_t serial = ++vod_serial_;
  writeList(vod_path_, text, Names::Vod, [serial](HlsMakerImp& s, bool ok, int err) {
    if (ok)
      s.vodListWritten(serial);
    else if (err != ECANCELED)
      s.noteFailure("playlist vod.m3u8", err);
  });
}

void HlsMakerImp::vodListWritten(uint64_t serial) {
  vod_written_ = std::max(vod_written_, serial);
  while (!recycle_wait_.empty() && recycle_wait_.front().first <= vod_written_) {
    recycler_.push_back(std::move(recycle_wait_.front().second));
    recycle_wait_.erase(recycle_wait_.begin());
  }
  trimRecycler();
}

void HlsMakerImp::trimRecycler() {
  // Keep at least the live window on disk: the live playlist still names those files.
  const size_t keep = std::max<size_t>(RTMPConfig::mHlsVodCache, size_t(window_));
  const int64_t named = oldestLiveNamed();
  while (recycler_.size() > keep) {
    const int64_t n = file_number(recycler_.front());
    if (named >= 0 && n >= named) break;
    FileJobs::shared().remove(recycler_.front());
    recycler_.erase(recycler_.begin());
  }
}

void HlsMakerImp::onListsGone(size_t vod_entries) {
  // In step with the writer, which made the directory again: what is handed over from here on
  // is written.
  ++generation_;
  losses_.segments_lost(vod_entries);
  // Nothing the running VOD playlist named is there any more.
  recycle_wait_.clear();
  recycler_.clear();
}

// ---------------------------------------------------------------------------------------------
// backups

void HlsMakerImp::onWriteTsBackup() { backup(Form::Ts); }
void HlsMakerImp::onWriteMp4Backup() { backup(Form::Mp4); }

struct HlsMakerImp::BackupWork {
  // Given on the event thread before the hand-over.
  bool mp4 = false;
  std::string dir;
  std::string stream;
  bool map_in_backup = true;
  time_t now = 0;
  std::vector<hlsSegment> list;  // the VOD entries to fold, oldest first
  std::shared_ptr<WriterSide> writer;
  uint32_t generation = 0;            // of the directory the entries are in
  bool final = false;                 // the stream's end: the writer also settles the running files
  std::vector<std::string> recycled;  // final: copies of earlier backups, deleted at the end
  std::shared_ptr<BackupWork> before;  // final: an earlier backup not taken in
  int64_t keep_from = -1;              // final: files from this number on a live playlist names
  // Found by the writer.
  bool made = false;    // box, index and playlist written: `done` entries count as backed up
  size_t done = 0;      // entries of `list` dealt with (copied, or gone from the disk)
  size_t missing = 0;   // of those, gone from the disk (not in the box, not listed)
  size_t unlisted = 0;  // final: entries no list names any more (lost)
  std::vector<std::string> copied;  // the copied segment files
  std::string what;                 // the backup, as the failure line names it
  int err = 0;                      // why it was not made
  // Event thread: the writer's completion has run.
  bool finished = false;
  std::string failure;  // unused: the store says its failures itself
};

namespace {

using BackupWork = HlsMakerImp::BackupWork;

bool kept(const BackupWork& w, const std::string& path) {
  const int64_t n = file_number(path);
  return w.keep_from >= 0 && n >= w.keep_from;
}

// The stream has ended: what no backup could take stays in the running VOD playlist (it goes when
// nothing is left), and every copied segment file goes, but only once no running playlist on
// disk names it, and never one a live playlist names.
void settle_final(BackupWork& w) {
  if (!w.final || w.writer->generation != w.generation) return;
  const std::vector<hlsSegment> left(w.list.begin() + std::ptrdiff_t(w.done), w.list.end());
  // Only what is on disk stays listed; what went since is lost to the recordings.
  const std::vector<hlsSegment> rest = HlsMaker::vodOnDisk(
      left, [&w](const hlsSegment& seg) { return is_regular_file(w.dir + "/" + seg.name); });
  w.unlisted = left.size() - rest.size();
  const std::string vod = w.dir + "/vod.m3u8";
  bool named_nowhere = false;  // the copies may go
  if (rest.empty()) {
    named_nowhere = delete_file(vod);
  } else {
    const std::string text = HlsMaker::vodText(w.mp4, w.stream, w.map_in_backup, rest, "");
    if (replace_whole_file(vod, text.data(), text.size()) == 0) {
      named_nowhere = true;
    } else if (delete_file(vod)) {
      // A running playlist that stayed would name what goes below: it goes, and what it would
      // have named is in no list now.
      named_nowhere = true;
      w.unlisted = left.size();
      for (const hlsSegment& seg : rest)
        if (!kept(w, w.dir + "/" + seg.name)) delete_file(w.dir + "/" + seg.name);
    }
  }
  if (!named_nowhere) return;
  for (const std::string& path : w.recycled)
    if (!kept(w, path)) delete_file(path);
  for (const std::string& path : w.copied)
    if (!kept(w, path)) delete_file(path);
}

// Writes the box, its index and its playlist, whole or not at all; what it could not copy because
// the file is gone is left out (the next entry copied is marked as a break).
void make_backup(BackupWork& w) {
  if (w.writer->generation != w.generation) {
    w.what = "backup";
    w.err = ENOENT;  // the directory went with the entries
    return;
  }
  WholeBackup backup(w.dir, w.now, w.mp4 ? ".m4s" : ".ts", ".m3u8");
  if (!backup.begin()) {
    w.what = "backup directory " + backup.name().day;
    w.err = backup.err();
    return;
  }
  const std::string name = backup.name().day + "/" + backup.name().time_name;
  bool ok = true;
  // A recording without its init segment plays nowhere: no backup rather than that one (one
  // without segments takes it when there is one).
  if (w.mp4) {
    const WholeBackup::Copy init = backup.copy(w.dir + "/init.mp4", "init.mp4");
    ok = init == WholeBackup::Copy::In || (init == WholeBackup::Copy::Gone && w.list.empty());
  }
  std::vector<hlsSegment> copied;
  std::vector<std::string> copied_paths;
  size_t missing = 0;
  bool gap = false;
  for (size_t i = 0; i < w.list.size() && ok; ++i) {
    hlsSegment seg = w.list[i];
    const std::string src = w.dir + "/" + seg.name;
    const WholeBackup::Copy copy = backup.copy(src, seg.name);
    if (copy == WholeBackup::Copy::Failed) {
      ok = false;
    } else if (copy == WholeBackup::Copy::Gone) {
      // Gone from the disk: neither in the box nor listed; what follows it follows a hole.
      ++missing;
      gap = true;
    } else {
      if (gap) seg.discontinuity = true;
      gap = false;
      copied.push_back(seg);
      copied_paths.push_back(src);
    }
  }
  if (ok) {
    const std::string text = HlsMaker::vodText(w.mp4, w.stream, w.map_in_backup, copied, name);
    ok = backup.put_in_place(text);
  }
  if (!ok) {
    // Nothing of it stays: the entries wait for the next backup.
    w.what = "backup " + name;
    w.err = backup.failed() ? backup.err() : ENOENT;  // else: the init segment is gone
    return;
  }
  w.made = true;
  w.done = w.list.size();
  w.missing = missing;
  w.copied = std::move(copied_paths);
}

// One backup, on the file writer.
void write_backup(BackupWork& w) {
  if (w.before) {
    // What the earlier backup left undone comes first; its copies go with this backup's. An
    // earlier backup of a directory that went since has nothing left to carry.
    BackupWork& b = *w.before;
    if (b.generation == w.generation) {
      w.list.insert(w.list.begin(), b.list.begin() + std::ptrdiff_t(b.done), b.list.end());
      w.recycled.insert(w.recycled.end(), b.copied.begin(), b.copied.end());
    }
    w.before.reset();
  }
  make_backup(w);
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
  work->writer = writer_;
  work->generation = generation_;
  work->final = final;
  // An earlier backup still out holds the front of the VOD list (unless the list went with the
  // directory since): the final one takes the rest, and that backup's leftovers by way of
  // `before`.
  const BackupWork* out = backups_.out();
  const size_t taken = out && out->generation == generation_ ? out->list.size() : 0;
  work->list.assign(vod_list_.begin() + std::ptrdiff_t(std::min(taken, vod_list_.size())),
                    vod_list_.end());
  if (final) {
    work->before = backups_.take_out();
    work->recycled.swap(recycler_);
    for (auto& waiting : recycle_wait_) work->recycled.push_back(std::move(waiting.second));
    recycle_wait_.clear();
    work->keep_from = oldestLiveNamed();
    final_ = work;
    FileJobs::shared().run(
        [work] {
          write_backup(*work);
          return 0;  // a failure is the store's to report
        },
        heard([work](HlsMakerImp& s, int) { s.finalBackupDone(*work); }));
    return;
  }
  backups_.start(work, &write_backup);
  // Done at once when no writer thread runs.
  collectBackup();
}

void HlsMakerImp::finalBackupDone(const BackupWork& w) {
  // A directory that went since took the entries with it (counted then).
  if (w.generation != generation_) return;
  if (!w.made) {
    losses_.backup_incomplete();
    noteFailure(w.what, w.err);
  }
  losses_.segments_lost(w.missing + w.unlisted);
}

void HlsMakerImp::collectBackup() {
  const std::shared_ptr<BackupWork> w = backups_.take_done();
  if (!w) return;
  if (w->generation != generation_) {
    // The directory went while it was out: the VOD list it copied from went with it.
  } else if (w->made) {
    vod_list_.erase(vod_list_.begin(),
                    vod_list_.begin() + std::ptrdiff_t(std::min(w->done, vod_list_.size())));
    losses_.segments_lost(w->missing);
    // The running VOD playlist stops naming the backed-up segments; once that is on disk their
    // files may go.
    const uint64_t serial = vod_serial_ + 1;  // of the rewrite or removal below
    for (std::string& path : w->copied) recycle_wait_.emplace_back(serial, std::move(path));
    if (vod_list_.empty()) {
      ++vod_serial_;
      FileJobs::shared().remove(vod_path_, heard([serial](HlsMakerImp& s, int err) {
                                  if (err == 0) s.vodListWritten(serial);
                                }));
    } else if (w->mp4) {
      makeVodMp4PlayList(std::string());
    } else {
      makeVodTsPlayList(std::string());
    }
  } else {
    losses_.backup_incomplete();
    noteFailure(w->what, w->err);
  }
  if (backups_.again()) backup(again_form_);
}
