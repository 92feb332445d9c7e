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
// The live files are written by the file writer thread (runtime/file_jobs.h): the open segment's
// bytes collect in a buffer of `bufSize` bytes that is handed over whole (the store keeps nothing
// of it) to the file the writer holds open from the segment's start to its cut, and a segment is
// closed by handing over the rest (and the close) before the playlist that lists it, so
// the writer's order puts every byte on disk before a player can learn the name. A segment whose
// file the writer could not create or write is not listed, as far as the writer has told by the
// time the segment closes.
//
// A VOD backup is one job of the file writer too, queued behind the segments it copies: the writer
// picks the backup's name, fills box and index, and puts the backup's playlist last (written aside
// and renamed), so a player that finds the playlist finds the box and index whole. The segmenter
// goes on meanwhile; at its next segment it takes in what the backup did (the VOD list's backed-up
// entries leave it, their files join the recycler, the running VOD playlist is rewritten). One
// backup is with the writer at a time: one due meanwhile follows when the first is taken in. The
// final backup carries, besides its own entries, whatever an earlier one left undone.
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "hls/hls_maker.h"
#include "http/packager_backups.h"

class HlsMakerImp : public HlsMaker {
 public:
  // dir: the stream's directory (created with its parents); stream: the stream name that the
  // playlist entries start with; bufSize: the stdio buffer of the open segment file.
  HlsMakerImp(const std::string& dir, const std::string& stream, bool vod, unsigned bufSize);
  // Closes and lists the open segment and ends the live playlist (#EXT-X-ENDLIST); in VOD mode it
  // then hands the final backup of the rest of the VOD list to the file writer, which afterwards
  // deletes the backed-up segment files.
  ~HlsMakerImp() override;

  const std::string& getUrl() const { return dir_; }
  bool isVod() const { return vod_; }
  // dir + "/" + n + ext.
  std::string fullPath(int n, const std::string& ext) const;
  std::string getInitSegment() const;
  // Opens path "wb"; the handle closes the file when the last holder lets go. Empty on failure.
  static std::shared_ptr<FILE> makeFile(const std::string& path);

  // What one backup hands to the file writer and what the writer found (hls_maker_imp.cpp).
  struct BackupWork;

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
  bool segmentLost(const std::string& name) override;
  void onCloseTs() override;
  void onDropTs() override;

 private:
  enum class Form { Ts, Mp4 };
  std::string openSegment(int n, const char* ext, const char* failure);
  // Hands the collected bytes of the open segment to the writer.
  void flushSegment();
  // Hands over the open segment's last bytes and has the writer close its file.
  void closeSegmentFile();
  // `final`: the stream's end, whatever backup is still out.
  void backup(Form form, bool final = false);
  // Takes in the backup the writer has done, if any (and starts one that came due meanwhile).
  void collectBackup();

  unsigned buf_size_;
  std::string pending_;    // bytes of the open segment not handed over yet
  std::string open_path_;  // the open segment's file; empty when none
  std::string open_name_;
  std::string live_path_;
  std::string vod_path_;
  std::string dir_;
  // Segments the writer could not create or write (its completions fill it).
  std::shared_ptr<std::set<std::string>> lost_ = std::make_shared<std::set<std::string>>();
  PackagerBackups<BackupWork> backups_{"hls", this};
  Form again_form_ = Form::Ts;  // the form of a backup that came due while one was out
};
