#pragma once
// HLS file store of one stream: the segmenter of hls_maker.h with its files. It owns the stream's
// directory, writes the numbered segment files and the playlists there, and folds the VOD
// segments into dated backups:
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.ts    the segments concatenated in list order (the box)
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.info  one line "name|size|offset\r\n" per segment in the box
//   <dir>/<%Y-%m-%d>/<%H-%M-%S>.m3u8  the playlist of the backup
// (".m4s" box with "init.mp4" first for the fMP4 form). A second backup in the same second gets
// "_1", "_2", ... after the time so it never replaces the first.
//
// The directory comes from the packager, which builds it from checked URL parts; every name the
// store joins under it is its own (numbers, fixed names, dates). A store built without a
// directory refuses every file operation.
//
// The live files are written by the file writer thread (storage/file_jobs.h): the open segment's
// bytes collect in a buffer of `bufSize` bytes that is handed over whole (the store keeps nothing
// of it) to the file the writer holds open from the segment's start to its cut. At the cut the
// writer closes the file and says whether it is whole; only then is the segment listed (its
// playlist handed over behind it), so a player never learns a name whose file is not on disk
// whole. A segment whose file is not whole (a full or read-only disk, no descriptor left, its
// directory removed) is never listed, its file is removed, and the next one listed is a break.
//
// The stream's directory is looked at before every segment's file is opened: one that went (an
// operator's `rm -rf`, a clean-up) is made again, the fMP4 form's init segment written into it
// again, and the lists forget what they named (it went with the directory). A list handed over
// before the directory went and written after it was made again is not written: it would name
// files that are not there. A removal cut short leaves the directory standing without some of
// its files: the writer looks at each file a playlist names right before writing it, and the
// playlist leaves out what went (an init segment that went is written again with the next
// segment).
//
// A VOD backup is one job of the file writer too, queued behind the segments it copies, and whole
// or not made, as every recording (storage/whole_backup.h): the writer picks the backup's name,
// fills box and index, and puts the backup's playlist last, so a player that finds the playlist
// finds the box and index whole; one that could not write everything leaves none of its files
// behind, and its segments wait for the next one. The segmenter goes on
// meanwhile; at its next segment it takes in what the backup did (the VOD list's backed-up
// entries leave it, the running VOD playlist is rewritten, and once that is on disk their files
// join the recycler). One backup is with the writer at a time: one due meanwhile follows when the
// first is taken in. The final backup carries, besides its own entries, whatever an earlier one
// left undone.
//
// Losses are said per stream: one line when its writes start failing (the first failure of a run
// of them, with the system's reason), and at its end one line with the totals (segments not
// written, backups incomplete), which also goes to the loss ledger for the server's stop line.
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hls/hls_maker.h"
#include "packaging/packager_backups.h"
#include "packaging/stream_losses.h"
#include "storage/file_jobs.h"

class HlsMakerImp : public HlsMaker {
 public:
  // dir: the stream's directory (created with its parents); stream: the stream name that the
  // playlist entries start with; bufSize: the bytes of the open segment handed over at a time.
  HlsMakerImp(const std::string& dir, const std::string& stream, bool vod, unsigned bufSize);
  // A store destroyed without finish() ends the same way with what the writer has answered by
  // then (all of it when no writer thread runs).
  ~HlsMakerImp() override;

  // Ends the store: the open segment closes and is listed once its file is whole, the live
  // playlist then ends (#EXT-X-ENDLIST) and, in VOD mode, the final backup of the rest of the VOD
  // list goes to the file writer, which afterwards deletes the backed-up segment files (those a
  // live playlist names stay). The store lives on until the writer has done all of it, says what
  // was lost, and deletes itself.
  static void finish(std::unique_ptr<HlsMakerImp> store);

  // Who the store writes for, as its lines name it: the packager's tag and address and the stream
  // as "<vhost>/<name>" (never its key). Until set: "hls", the store, the stream name.
  void setOwner(const char* tag, const void* self, std::string label);

  // Whether the numbers an earlier list of the directory reached are known (this process's
  // memory and the files on disk, storage/name_series.h): the segments are numbered on from
  // there, so no segment is muxed before.
  bool numbersKnown() const { return numbers_known_; }

  const std::string& getUrl() const { return dir_; }
  bool isVod() const { return vod_; }
  // dir + "/" + n + ext.
  std::string fullPath(int n, const std::string& ext) const;
  std::string getInitSegment() const;
  // fMP4: the initialisation segment. Written now and kept: written again when the directory is
  // made again or a write of it failed; segments are listed only while it is on disk. 0, or the
  // errno when the write failed at once (no writer thread).
  int setInitSegment(std::string bytes);

  // The losses so far: segments not written (never listed, or gone from the lists with their
  // directory), backups that wrote nothing.
  uint64_t segmentsLost() const { return losses_.segments(); }
  uint64_t backupsIncomplete() const { return losses_.backups(); }

  // What one backup hands to the file writer and what the writer found (hls_maker_imp.cpp).
  struct BackupWork;
  // What the writer thread alone knows of the directory (hls_maker_imp.cpp).
  struct WriterSide;
  // A running playlist as handed to the writer (hls_maker_imp.cpp).
  struct ListWork;

 protected:
  std::string onOpenTs(int n) override;
  std::string onOpenMp4(int n) override;
  void onDelTs(int n) override;
  void onDelMp4(int n) override;
  void onWriteTs(const char* data, int length) override;
  void onWriteMp4(const char* data, int length) override;
  void onWriteHlsLive(const std::string& text) override;
  void onWriteHlsVod(const std::string& text, const std::string& name) override;
  void onWriteTsBackup() override;
  void onWriteMp4Backup() override;
  void onCloseTs() override;
  void onCloseMp4() override;
  void onDropTs() override;
  void onListsGone(size_t vod_entries) override;

 private:
  enum class Form { Ts, Mp4 };
  // The store as its completions reach it: cleared when it is deleted.
  struct Link {
    HlsMakerImp* store;
  };
  // A completion for the file writer that reaches the store if it is still there, inside a turn
  // of the segmenter (the answers are taken in as it ends), and then lets a finished store go.
  FileJobs::Done heard(std::function<void(HlsMakerImp&, int err)> then);

  std::string openSegment(int n, const char* ext);
  // Asks the writer whether the directory is still there before a segment's file is opened.
  void checkDirectory();
  // Hands the collected bytes of the open segment to the writer.
  void flushSegment();
  // Hands over the open segment's last bytes and has the writer close its file and say whether
  // it is whole.
  void closeSegmentFile();
  void segmentClosed(int64_t number, const std::string& name, const std::string& path, bool mp4,
                     int err);
  void writeInit();
  // Which list a playlist names: the live one, the running VOD one, or a backup's copies.
  enum class Names { Live, Vod, Backup };
  // A playlist of the lists as they stand, replaced whole on disk unless the directory was made
  // again since it was composed; a running one names only the files on disk then.
  void writeList(const std::string& path, const std::string& text, Names names,
                 std::function<void(HlsMakerImp&, bool ok, int err)> then);
  // The running VOD playlist with this serial (or its removal) is on disk.
  void vodListWritten(uint64_t serial);
  // Deletes the oldest backed-up copies past the cache, never one a live playlist names.
  void trimRecycler();
  // `final`: the stream's end, whatever backup is still out.
  void backup(Form form, bool final = false);
  // Takes in the backup the writer has done, if any (and starts one that came due meanwhile).
  void collectBackup();
  void finalBackupDone(const BackupWork& w);
  // The first failure of a run of failures is said; the run ends when a live playlist is
  // written again.
  void noteFailure(const std::string& what, int err) { losses_.write_failed(what, err); }
  // The end's steps once nothing waits for the writer: the live playlist ends, the final backup,
  // then a job behind all of it that ends the store.
  void startFinal();
  // Deletes a finished store whose last job is done (not while one of its turns runs).
  void endIfDone();
  // The totals, when anything was lost; once.
  void report() { losses_.end(); }

  unsigned buf_size_;
  std::string pending_;    // bytes of the open segment not handed over yet
  std::string open_path_;  // the open segment's file; empty when none
  std::string open_name_;
  int64_t open_number_ = 0;
  std::string live_path_;
  std::string vod_path_;
  std::string dir_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<WriterSide> writer_;
  // Times the directory was made again, as taken in with the lists (in step with the writer's).
  uint32_t generation_ = 0;
  std::shared_ptr<const std::string> init_;  // fMP4 init segment once set
  bool init_ok_ = false;                     // its last write took
  int init_err_ = 0;                         // that write's failure
  int init_writes_ = 0;                      // writes of it with the writer
  PackagerBackups<BackupWork> backups_{"hls", this};
  Form again_form_ = Form::Ts;  // the form of a backup that came due while one was out
  // Copies taken into a backup, waiting for a running VOD playlist not naming them to be on
  // disk before they join the recycler: (serial of that playlist, path).
  std::vector<std::pair<uint64_t, std::string>> recycle_wait_;
  uint64_t vod_serial_ = 0;   // running VOD playlists handed over
  uint64_t vod_written_ = 0;  // the newest of them on disk
  std::shared_ptr<BackupWork> final_;

  const char* tag_ = "hls";
  const void* self_ = this;
  StreamLosses losses_;
  bool numbers_known_ = true;   // false while the earlier lists' numbers are being read
  bool finishing_ = false;      // finish() or the destructor began the end
  bool final_started_ = false;  // startFinal ran
  bool ended_ = false;          // the last job is done
  bool destroying_ = false;
};
