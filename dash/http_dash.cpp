#include "dash/http_dash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "runtime/http_utils.h"
#include "recordings/backup_name.h"
#include "recordings/recording_index.h"
#include "recordings/stream_dir.h"
#include "hub/rtmp_application.h"
#include "media/flv_codec_params.h"
#include "rtmp/rtmp_url.h"
#include "rtmp/shared_buffer.h"
#include "runtime/diag.h"
#include "runtime/file_jobs.h"
#include "runtime/file_utils.h"
#include "runtime/rtmp_config.h"

namespace {

// Refusals in a row are reported on the first and then on every this many.
constexpr int kReportEvery = 1000;

constexpr int kCodecNone = 32767;
constexpr int kAudioCodecAac = 2;

// An Annex-B access unit as the length-prefixed sample the video set's avcC describes: every NAL
// unit (start code and trailing zero bytes dropped) behind a big-endian length of `length_size`
// bytes. False when there is no unit, or one is too long for the length field.
bool annexb_to_sample(const uint8_t* p, size_t n, int length_size, std::string& out) {
  out.clear();
  auto start_code = [&](size_t from) {
    for (size_t k = from; k + 2 < n; ++k)
      if (p[k] == 0 && p[k + 1] == 0 && p[k + 2] == 1) return k;
    return n;
  };
  const uint64_t limit = length_size >= 4 ? UINT32_MAX : (uint64_t(1) << (8 * length_size)) - 1;
  size_t at = start_code(0);
  while (at < n) {
    const size_t begin = at + 3;
    const size_t next = start_code(begin);
    size_t end = next;
    while (end > begin && p[end - 1] == 0) --end;
    if (end > begin) {
      const uint64_t len = end - begin;
      if (len > limit) return false;
      for (int i = length_size - 1; i >= 0; --i)
        out.push_back(static_cast<char>((len >> (8 * i)) & 0xFF));
      out.append(reinterpret_cast<const char*>(p + begin), len);
    }
    at = next;
  }
  return !out.empty();
}

// The start of the newest timeline entry a named manifest would list for the set, or INT64_MIN
// when it lists none: the segments of the set that go into the backup box are exactly those.
int64_t newest_listed(const dash_mpd_t* mpd, int set) {
  if (!mpd || set < 0 || set >= mpd->count) return INT64_MIN;
  const dash_adaptation_t& s = mpd->sets[set];
  if (s.timeline.empty() || s.listed >= s.timeline.size()) return INT64_MIN;
  return s.timeline.back().start;
}

// Whether a manifest would list any media segment. Before the first one is saved there is nothing
// to play: a manifest of empty timelines is no valid manifest (a timeline holds at least one
// entry), and ffmpeg gives up on one at once instead of reading it again.
bool lists_a_segment(const dash_mpd_t* mpd) {
  for (int i = 0; mpd && i < mpd->count; ++i)
    if (!mpd->sets[i].timeline.empty()) return true;
  return false;
}

}  // namespace

HTTPDash::HTTPDash(const std::string& url, bool vod) : Packager("http-dash", "dash") {
  std::string host, app, stream;
  const bool split = parse_rtmp_url(url, host, app, stream);
  dir_ = split ? safe_stream_dir(url) : std::string();
  claim_dir(dir_);
  if (dir_.empty()) {
    // Nothing of this stream reaches the disk: no writer, no files.
    diag("http-dash(%p) bad rtmp url(%s).", (void*)this, url.c_str());
  } else {
    // The manifest names segments relative to itself: the name as a URL, percent-encoded the way
    // the HTTP side decodes a request, so a name with '%', blanks or UTF-8 is asked for as it is.
    stream_ = HTTPUtils::encode_path(stream);
  }
  if (vod && app != RTMPConfig::mAppVod)
    diag("http-dash(%p) change app from %s to vod", (void*)this, app.c_str());
  if (!dir_.empty()) {
    live_path_ = dir_ + "/live.mpd";
    if (vod) vod_path_ = dir_ + "/vod.mpd";
    FileJobs::shared().make_dirs(dir_);  // a failure shows up as the failures of its files
  }
  // With HLS configured too, "vodmode" 1 gives the recordings to HLS and anything else to DASH.
  vod_ = vod;
  if (vod && RTMPConfig::mHasHls) vod_ = RTMPConfig::mVodMode != 1;
  if (!dir_.empty())
    writer_ = dash_mpd_create(vod_ ? kDashKindStatic : kDashKindDynamic, on_dash_segment, this);
  dash_mpd_set_spool(writer_, on_dash_sample);
  if (vod) backup_at_ = clock_();
  join_worker();
}

HTTPDash::~HTTPDash() {
  backups_.forget_due();  // the final backup takes what a due one would
  // From here on no worker pass reaches this packager. The last frames are muxed and the last
  // segments saved first: the final manifests and backup must hold them.
  leave_worker();
  // The final backup, and the deletion of the copies it no longer needs, go to the file writer.
  if (vod_) onWriteDashBackup(true);
  for (const std::string& path : audio_recycler_) FileJobs::shared().remove(path);
  for (const std::string& path : video_recycler_) FileJobs::shared().remove(path);
  dash_mpd_destroy(writer_);
  writer_ = nullptr;
  for (int set = 0; set < kDashMaxSets; ++set)
    if (spools_[set].used) FileJobs::shared().remove(spool_path(set));
}

inline bool HTTPDash::report_failure() { return error_count_++ % kReportEvery == 0; }

// ---------------------------------------------------------------------------------------------
// sequence headers (publisher's coroutine)

int HTTPDash::put_aachdr(const AudioDecoderConfig& config) {
  const std::string& header = config.body;
  if (header.size() <= 3) {
    diag("http-dash(%p) -bad aac hdr", (void*)this);
    return -1;
  }
  if (audio_set_ == -1) {
    // The writer takes rate and channels from the AudioSpecificConfig where it tells them: the FLV
    // sound byte cannot say 48 kHz or more than two channels.
    const char sound = header[0];
    audio_codec_ = kAudioCodecAac;
    const std::string prefix = stream_ + "/";
    int index = dash_mpd_add_audio_adaptation_set(
        writer_, prefix.c_str(), MOV_OBJECT_AAC, get_sound_type(sound), get_sound_size(sound),
        get_sound_rate(sound), header.data() + 2, header.size() - 2);
    if (index >= 0)
      audio_set_ = index;
    else if (writer_)
      diag("http-dash(%p) add audio set failed(%d)", (void*)this, index);
    segments_stored();
  }
  has_aachdr();
  return 0;
}

int HTTPDash::put_spspps(const VideoDecoderConfig& config) {
  const std::string& header = config.body;
  const uint8_t codec = config.flv_codec;
  if (config.h265) {
    // H.265 gets no DASH video; its audio is cut on time.
    if (video_set_ == -1) return -1;
    has_spspps();
    return 0;
  }
  if (!config.h264) {
    diag("http-dash(%p) - no support codec id(%d).", (void*)this, codec);
    return -1;
  }
  if (header.size() <= 12) {
    diag("http-dash(%p) - bad sps-pps data1", (void*)this);
    return -1;
  }
  if (video_set_ == -1) {
    video_codec_ = CODEC_H264;
    nal_length_size_ = config.nal_length_size;
    const std::string prefix = stream_ + "/";
    int index =
        dash_mpd_add_video_adaptation_set(writer_, prefix.c_str(), MOV_OBJECT_H264, config.width,
                                          config.height, config.record(), config.record_size());
    if (index >= 0) {
      video_set_ = index;
      dash_mpd_set_frame_rate(writer_, index, config.fps);
    } else if (writer_) {
      diag("http-dash(%p) add video set failed(%d)", (void*)this, index);
    }
    segments_stored();
  }
  has_spspps();
  return 0;
}

// ---------------------------------------------------------------------------------------------
// frames

int HTTPDash::put_data(SharedBuffer* frame) {
  if (!writer_) return -3;  // nowhere to store it
  return queue_frame(frame);
}

bool HTTPDash::pass_begins() {
  collect_backup();
  return true;
}

void HTTPDash::timeline_break() {
  if (writer_ && video_set_ < 0 && audio_set_ >= 0)
    dash_mpd_input(writer_, audio_set_, nullptr, 0, 0, 0, 0);
}

void HTTPDash::end_media() { flush_segments(); }

void HTTPDash::give_up_segment() {
  if (!writer_) return;
  dash_mpd_drop_segments(writer_);
  for (Spool& spool : spools_) {
    // The next sample opens the spool afresh, which empties the file of what it was handed.
    std::string().swap(spool.pending);
    spool.open = false;
    spool.broken = false;
  }
}

void HTTPDash::pass_ends() { segments_stored(); }

void HTTPDash::mux_frame(const Queued& q) {
  // A worker that runs late must not look like a publisher that paused to the writer.
  if (writer_) writer_->late_ms = waited_ms(q);
  if (q.frame->get_type_id() == 8)
    dash_process_audio(q.frame);
  else if (q.frame->get_type_id() == 9)
    dash_process_video(q.frame);
}

int HTTPDash::dash_process_audio(SharedBuffer* frame) {
  if (audio_codec_ != kAudioCodecAac) {
    if (report_failure())
      diag("http-dash(%p) ts muxter unknown audio codec(%d)", (void*)this, audio_codec_);
    return -1;
  }
  error_count_ = 0;
  const FlvFrame a = frame->frame();
  // Only raw AAC frames are samples; a sequence header that passes through is not.
  if (a.aac_frame() && writer_ && audio_set_ >= 0) {
    const int64_t ts = static_cast<int64_t>(frame->msg_timestamp);
    dash_mpd_input(writer_, audio_set_, frame->data() + a.payload, frame->size() - a.payload, ts,
                   ts, 0);
  }
  return 0;
}

int HTTPDash::dash_process_video(SharedBuffer* frame) {
  if (video_codec_ != CODEC_H264 && video_codec_ != CODEC_H265) {
    if (report_failure())
      diag("http-dash(%p) ts muxter unknown video codec(%d)", (void*)this, video_codec_);
    return -1;
  }
  error_count_ = 0;
  const uint64_t size = frame->size();
  if (size == kFlvVideoHeaderSize) {
    diag("http-dash(%p) ts muxter packe len too small(%lu)", (void*)this,
         static_cast<unsigned long>(size));
    return -2;
  }
  if (size < kFlvVideoHeaderSize || frame->data() == nullptr) return -2;
  const FlvFrame v = frame->frame();
  if (v.frame_type == kFlvVideoInfoFrame || !v.avc) {
    if (v.codec != kFlvCodecH264)
      diag("http-dash(%p) ts muxter unknown video codec1(%d)", (void*)this, v.codec);
    return -3;
  }
  // Sequence headers and end-of-sequence markers are no samples; a frame at time 0 is (the first
  // picture of most publishers).
  if (!v.nal_picture()) return 0;
  const uint8_t* payload = frame->data() + v.payload;
  const size_t n = size - v.payload;
  if (video_form_ == VIDEO_FORMAT_UNKNOWN) video_form_ = v.nal_framing();
  if (!writer_ || video_set_ < 0) return 0;
  const int64_t dts = static_cast<int64_t>(frame->msg_timestamp);
  const int64_t pts = dts + v.composition;
  const int flags = v.key ? FMP4_SAMPLE_KEY : 0;
  if (last_video_dts_ != INT64_MIN && dts < last_video_dts_) video_wait_key_ = true;
  last_video_dts_ = dts;
  if (video_wait_key_) {
    if (flags == 0) return 0;
    video_wait_key_ = false;
  }
  if (video_form_ == VIDEO_FORMAT_AVCC) {
    dash_mpd_input(writer_, video_set_, payload, n, pts, dts, flags);
  } else if (video_form_ == VIDEO_FORMAT_ANNEXB) {
    // Some encoders send Annex-B in FLV: the samples are rewritten to the length-prefixed form of
    // the set's decoder configuration.
    if (annexb_to_sample(payload, n, nal_length_size_, sample_))
      dash_mpd_input(writer_, video_set_, sample_.data(), sample_.size(), pts, dts, flags);
  }
  return 0;
}

inline void HTTPDash::flush_segments() {
  if (!writer_) return;
  int any = video_set_ >= 0 ? video_set_ : audio_set_;
  if (any >= 0) dash_mpd_input(writer_, any, nullptr, 0, 0, 0, 0);
  segments_stored();
}

inline void HTTPDash::segments_stored() {
  if (!stored_) return;
  stored_ = false;
  write_manifests();
  if (vod_ && backup_period_over(backup_at_, clock_(), int64_t(RTMPConfig::mVodDuration) * 60000))
    onWriteDashBackup();
}

// ---------------------------------------------------------------------------------------------
// segments and manifests (the writer's callback)

int HTTPDash::on_dash_segment(void* param, int set, const void* data, size_t length, int64_t pts,
                              int64_t dts, int64_t duration, const char* name) {
  return static_cast<HTTPDash*>(param)->dash_input(set, data, length, pts, dts, duration, name);
}

void HTTPDash::on_dash_sample(void* param, int set, const void* data, size_t length) {
  HTTPDash* self = static_cast<HTTPDash*>(param);
  if (set < 0 || set >= kDashMaxSets) return;
  Spool& spool = self->spools_[set];
  if (!spool.open) self->open_spool(set);
  // What is gathered goes first when this sample would not fit behind it: the buffer is reserved
  // once per hand-over and never grows (growing copies everything gathered, again and again).
  if (!spool.pending.empty() && spool.pending.size() + length > spool.pending.capacity())
    self->hand_over_spool(set);
  try {
    if (spool.pending.empty()) spool.pending.reserve(std::max(FileJobs::kAppendBytes, length));
    spool.pending.append(static_cast<const char*>(data), length);
  } catch (const std::bad_alloc&) {
    RTMPConfig::mMaxMemory = true;
    spool.broken = true;
    return;
  }
  // By size, not at the end of each worker pass: the worker passes many times a second, and a
  // hand-over per pass made an append per frame or two.
  if (spool.pending.size() >= FileJobs::kAppendBytes) self->hand_over_spool(set);
}

std::string HTTPDash::spool_path(int set) const {
  return dir_ + "/set" + std::to_string(set) + ".spool";
}

void HTTPDash::open_spool(int set) {
  Spool& spool = spools_[set];
  if (dir_.empty()) return;
  spool.used = true;
  spool.open = true;
  spool.room = spool.next_room;
  if (FileJobs::shared().open(spool_path(set), FileJobs::Done(), spool.room) != 0)
    spool.broken = true;
}

void HTTPDash::hand_over_spool(int set) {
  Spool& spool = spools_[set];
  if (spool.pending.empty() || dir_.empty()) return;
  spool.used = true;
  // The string goes with the job; the next bytes start a small one of their own.
  std::string bytes;
  bytes.swap(spool.pending);
  if (FileJobs::shared().append(spool_path(set), std::move(bytes)) != 0) spool.broken = true;
}

int HTTPDash::dash_input(int set, const void* data, size_t length, int64_t start, int64_t, int64_t,
                         const char* name) {
  // The writer's names are the stream name, '/', then its own: "init.m4v", "<start>.m4a".
  if (dir_.empty() || name == nullptr || std::strlen(name) <= stream_.size()) return -1;
  const std::string relative = name + stream_.size();
  const bool init = relative == "/init.m4v" || relative == "/init.m4a";
  // Handed to the file writer (written aside and renamed, so a file is never seen half written);
  // it is on disk before the manifest that lists it, which is handed over after it.
  const std::string path = dir_ + relative;
  std::string head(static_cast<const char*>(data), length);
  int failed;
  if (init || set < 0 || set >= kDashMaxSets) {
    failed = FileJobs::shared().replace(path, std::move(head));
  } else {
    // A media segment is its head followed by the samples spooled for the set, which the file
    // writer has by then (it keeps the order of what it is handed): the head goes into the room
    // the spool was opened with, and the spool becomes the segment.
    Spool& spool = spools_[set];
    hand_over_spool(set);
    const bool broken = spool.broken;
    spool.broken = false;
    std::string fitted = spool.open ? fit_head_in_room(head, spool.room) : std::string();
    if (!fitted.empty()) head.swap(fitted);
    // The next head is about this one's size: a margin for a longer key frame interval, and the
    // free box's header.
    spool.next_room = length + length / 4 + 64;
    spool.open = false;
    std::string spooled = spool_path(set);
    failed =
        broken ? EIO
               : FileJobs::shared().seal(spooled, [head = std::move(head), spooled, path](int fd) {
                   return seal_spooled_segment(fd, head, spooled, path);
                 });
    if (broken) FileJobs::shared().create(spool_path(set));  // its bytes are of no use now
  }
  if (failed != 0) {
    // Known at once to be missing: the writer keeps it out of its timeline and the manifests.
    diag("http-dash(%p) write segment file(%s) failed(%d)", (void*)this, path.c_str(), failed);
    return -EIO;
  }
  if (!init) {
    std::deque<DashFile>* files = set == audio_set_   ? &audio_files_
                                  : set == video_set_ ? &video_files_
                                                      : nullptr;
    if (files) {
      files->push_back({start, relative});
      if (!vod_) recycle_dash_file(start, *files, dir_, clock_());
    }
  }
  stored_ = true;
  return 0;
}

bool HTTPDash::write_manifest(const std::string& path) {
  // Rendered into a string of its own that the file writer takes: nothing of it stays here.
  std::string text;
  try {
    dash_mpd_render(writer_, nullptr, static_cast<time_t>(clock_() / 1000), text);
  } catch (const std::bad_alloc&) {
    RTMPConfig::mMaxMemory = true;
    return false;
  }
  // Written aside and renamed over the old file, so a reader never sees half a manifest.
  FileJobs::shared().replace(path, std::move(text));
  return true;
}

void HTTPDash::write_manifests() {
  if (!writer_ || live_path_.empty() || !lists_a_segment(writer_)) return;
  if (vod_) {
    writer_->kind = kDashKindDynamic;
    write_manifest(live_path_);
    writer_->kind = kDashKindStatic;
    write_manifest(vod_path_);
  } else if (write_manifest(live_path_)) {
    const int64_t now = clock_();
    mark_dash_listed(audio_files_, now, writer_->max_segment_duration);
    mark_dash_listed(video_files_, now, writer_->max_segment_duration);
  }
}

std::shared_ptr<FILE> HTTPDash::makeFile(const std::string& path, bool) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return nullptr;
  return std::shared_ptr<FILE>(f, [](FILE* file) { std::fclose(file); });
}

// ---------------------------------------------------------------------------------------------
// VOD backup

// What one VOD backup writes, all owned: built on the event thread, written by write_backup on
// whichever thread does the file work.
struct HTTPDash::BackupWork {
  std::string dir;       // the stream directory
  time_t now = 0;        // names the backup
  std::string rendered;  // the backup name the manifest was rendered for ("day/time")
  std::string manifest;  // the static manifest of the segments below
  bool audio = false;    // copy the audio / video initialisation segment
  bool video = false;
  int64_t newest_audio = INT64_MIN;
  int64_t newest_video = INT64_MIN;
  std::deque<DashFile> audio_files;  // what it takes; what it could not take stays
  std::deque<DashFile> video_files;
  std::deque<std::string> audio_recycler;
  std::deque<std::string> video_recycler;
  bool final = false;                  // the stream's end: every recycled copy goes afterwards
  std::shared_ptr<BackupWork> before;  // final: an earlier backup not taken in
  std::string failure;                 // what went wrong, for the log
  bool finished = false;               // event thread: the writer's completion has run
};

namespace {

using DashBackupWork = HTTPDash::BackupWork;

// Puts `from` in front of `to`.
template <typename T>
void prepend(std::deque<T>& to, std::deque<T>& from) {
  to.insert(to.begin(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// Copies the initialisation segments, writes box and index, and puts the manifest in place last,
// so a player that finds it finds the box whole; the entries it backs up leave the lists. Touches
// only `w` (and the earlier work it carries, done by then).
void write_backup(DashBackupWork& w) {
  if (w.before) {
    // What the earlier backup could not take comes first; its copies are this one's too.
    DashBackupWork& b = *w.before;
    prepend(w.audio_files, b.audio_files);
    prepend(w.video_files, b.video_files);
    prepend(w.audio_recycler, b.audio_recycler);
    prepend(w.video_recycler, b.video_recycler);
    w.newest_audio = std::max(w.newest_audio, b.newest_audio);
    w.newest_video = std::max(w.newest_video, b.newest_video);
    w.before.reset();
  }
  BackupName backup;
  if (!next_backup_name(w.dir, w.now, {".dash", kRecordingIndexSuffix, ".mpd", ".m4a", ".m4v"},
                        backup)) {
    // Nothing is touched: the next backup takes these segments as well.
    w.failure = "create backup directory(" + backup.day_dir + ") failed!";
    return;
  }
  const std::string& base = backup.base;
  if (w.audio && !copy_file(w.dir + "/init.m4a", base + ".m4a"))
    w.failure = "copy init audio file(" + w.dir + "/init.m4a) failed!";
  if (w.video && !copy_file(w.dir + "/init.m4v", base + ".m4v"))
    w.failure = "copy init video file(" + w.dir + "/init.m4v) failed!";
  // Box, index and the manifest (aside) first: a manifest is only left behind, and its segments
  // only count as backed up, when the box that serves them exists.
  std::shared_ptr<FILE> box = HTTPDash::makeFile(base + ".dash");
  std::shared_ptr<FILE> index = box ? HTTPDash::makeFile(base + kRecordingIndexSuffix) : nullptr;
  if (!box || !index) {
    w.failure =
        "create backup file(" + base + (box ? kRecordingIndexSuffix : ".dash") + ") failed!";
    box.reset();
    delete_file(base + ".dash");
    return;
  }
  const std::string name = backup.day + "/" + backup.time_name;
  const std::string manifest = rename_backup_manifest(w.manifest, w.rendered, name);
  const std::string aside = base + ".mpd.tmp";
  if (!write_whole_file(aside, manifest.data(), manifest.size())) {
    w.failure = "backup mpd file(" + base + ".mpd) failed!";
    box.reset();
    index.reset();
    delete_file(aside);
    delete_file(base + ".dash");
    delete_file(base + kRecordingIndexSuffix);
    return;
  }
  uint64_t offset = 0;
  std::string lines;
  if (backup_file(w.audio_files, w.newest_audio, w.dir, box, offset, lines, w.audio_recycler))
    backup_file(w.video_files, w.newest_video, w.dir, box, offset, lines, w.video_recycler);
  std::fwrite(lines.data(), 1, lines.size(), index.get());
  index.reset();
  box.reset();
  if (std::rename(aside.c_str(), (base + ".mpd").c_str()) != 0) {
    w.failure = "backup mpd file(" + base + ".mpd) failed!";
    delete_file(aside);
  }
}

// The stream's end: the backup, then every recycled copy.
void write_final_backup(DashBackupWork& w) {
  if (!w.manifest.empty()) {
    write_backup(w);
  } else if (w.before) {
    // Nothing new to back up: only the earlier backup's copies are left to go.
    prepend(w.audio_recycler, w.before->audio_recycler);
    prepend(w.video_recycler, w.before->video_recycler);
    w.before.reset();
  }
  for (const std::string& path : w.audio_recycler) delete_file(path);
  for (const std::string& path : w.video_recycler) delete_file(path);
}

// Moves the oldest entries of `from` that start at or before `newest` to `to`.
void take_until(std::deque<DashFile>& from, int64_t newest, std::deque<DashFile>& to) {
  while (!from.empty() && from.front().start <= newest) {
    to.push_back(std::move(from.front()));
    from.pop_front();
  }
}

}  // namespace

void HTTPDash::onWriteDashBackup(bool final) {
  if (!writer_ || dir_.empty()) return;
  collect_backup();
  if (!final && !backups_.may_start()) return;
  auto work = std::make_shared<BackupWork>();
  work->final = final;
  if (final) work->before = backups_.take_out();
  const size_t least = final ? 0 : 1;
  if (audio_files_.size() <= least && video_files_.size() <= least) {
    diag("http-dash(%p) skiped backup because queue too small", (void*)this);
    if (!work->before) return;
  } else {
    // Rendered for the first choice of name; the writer renames it if that one is taken.
    const BackupName first = first_backup_name(dir_, static_cast<time_t>(clock_() / 1000));
    work->rendered = first.day + "/" + first.time_name;
    try {
      dash_mpd_render(writer_, work->rendered.c_str(), static_cast<time_t>(clock_() / 1000),
                      work->manifest);
    } catch (const std::bad_alloc&) {
      RTMPConfig::mMaxMemory = true;
      return;
    }
    work->dir = dir_;
    work->now = static_cast<time_t>(clock_() / 1000);
    work->audio = audio_set_ >= 0;
    work->video = video_set_ >= 0;
    // Once handed over, its entries count as described.
    work->newest_audio = newest_listed(writer_, audio_set_);
    work->newest_video = newest_listed(writer_, video_set_);
    dash_mpd_mark_listed(writer_);
    if (final) {
      work->audio_files.swap(audio_files_);
      work->video_files.swap(video_files_);
    } else {
      // Segments stored from now on stay here for the next backup.
      take_until(audio_files_, work->newest_audio, work->audio_files);
      take_until(video_files_, work->newest_video, work->video_files);
    }
  }
  work->audio_recycler.swap(audio_recycler_);
  work->video_recycler.swap(video_recycler_);
  if (final) {
    backups_.start_final(work, &write_final_backup);
    return;
  }
  backups_.start(work, &write_backup);
  // Done at once when no writer thread runs.
  collect_backup();
}

void HTTPDash::collect_backup() {
  const std::shared_ptr<BackupWork> w = backups_.take_done();
  if (!w) return;
  // What was not backed up stays listed for the next one, before what was stored since.
  prepend(audio_files_, w->audio_files);
  prepend(video_files_, w->video_files);
  prepend(audio_recycler_, w->audio_recycler);
  prepend(video_recycler_, w->video_recycler);
  if (backups_.again()) onWriteDashBackup();
}

// ---------------------------------------------------------------------------------------------

std::string HTTPDash::get_info() {
  char self[32];
  snprintf(self, sizeof self, "%p", (void*)this);
  const std::string& root = RTMPConfig::mHlsRootPath;
  std::string key = dir_.compare(0, root.size(), root) == 0 ? dir_.substr(root.size()) : dir_;
  return std::string(RTMPConfig::mHttpSSL ? "https-dash(obj: " : "http-dash(obj: ") + self +
         ", vod: " + (vod_ ? "yes" : "no") + ", url: " + HTTPUtils::http_url(false, key) + ".mpd)";
}
