#pragma once
// The file store of the older segmenter twin (dash_maker.h). Paths, segment and playlist files
// are those of the HLS file store; the backup is the fMP4 one only, and it differs: each backed-up
// segment file is deleted once it is in the box (there is no recycler period), and the stream's
// "init.mp4" is copied beside the box into the day directory. A live store removes the files it
// wrote when it goes. Nothing in the server makes one.
#include <cstdio>
#include <memory>
#include <string>

#include "unused/dash_maker.h"

class DashMakerImp : public DashMaker {
 public:
  // dir: the stream's directory (created with its parents); stream: the stream name the playlist
  // entries start with; bufSize: the stdio buffer of the open segment file.
  DashMakerImp(const std::string& dir, const std::string& stream, bool vod, unsigned bufSize);
  // Live: removes the playlist and the segment files it wrote. VOD: the final backup.
  ~DashMakerImp() override;

  const std::string& getUrl() const { return dir_; }
  bool isVod() const { return vod_; }
  std::string fullPath(int n, const std::string& ext) const;
  std::string getInitSegment() const { return dir_ + "/init.mp4"; }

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

 private:
  std::string open(int n, const char* ext, std::shared_ptr<FILE>& file);
  // Finishes the segment file and tells the segmenter whether it is whole.
  void closeSegment(std::shared_ptr<FILE>& file);

  unsigned buf_size_;
  std::unique_ptr<char[]> buffer_;
  std::string live_path_;
  std::string vod_path_;
  std::string dir_;
  std::shared_ptr<FILE> ts_file_;
  std::shared_ptr<FILE> mp4_file_;
  int open_number_ = 0;  // the segment opened last
};
