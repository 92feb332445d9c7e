#include "dash/dash_packager.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iterator>
#include <new>

#include "stream_model/http_utils.h"
#include "storage/name_series.h"
#include "storage/stream_dir.h"
#include "hub/rtmp_application.h"
#include "media/flv_codec_params.h"
#include "media/nal_units.h"
#include "protocol_text/rtmp_url_text.h"
#include "hub_ports/shared_buffer.h"
#include "runtime/diag.h"
#include "storage/file_jobs.h"
#include "config/rtmp_config.h"
#include "storage/spooled_segment.h"

namespace {

constexpr int kCodecNone = 32767;
constexpr int kAudioCodecAac = 2;

// The stream as its lines name it: "<vhost>/<name>" below the media root.
std::string stream_key(const std::string& dir) {
  const std::string& root = RTMPConfig::mHlsRootPath;
  return dir.compare(0, root.size(), root) == 0 ? dir.substr(root.size()) : dir;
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
  shared_ = std::make_shared<Shared>(this, stream_key(dir_));
  if (!dir_.empty()) {
    live_path_ = dir_ + "/live.mpd";
    if (vod) vod_path_ = dir_ + "/vod.mpd";
    // A failure shows up as the failures of its files, and the repair before the next segment
    // makes it.
    FileJobs::shared().make_dirs(dir_);
  }
  // With HLS configured too, "vodmode" 1 gives the recordings to HLS and anything else to DASH.
  vod_ = vod;
  if (vod && RTMPConfig::mHasHls) vod_ = RTMPConfig::mVodMode != 1;
  if (!dir_.empty())
    writer_ = dash_mpd_create(vod_ ? kDashKindStatic : kDashKindDynamic, on_dash_segment, this);
  dash_mpd_set_spool(writer_, on_dash_sample);
  if (vod) backup_at_ = clock_();
  if (writer_) {
    // Where the directory's earlier manifests ended: read behind the writer's earlier jobs (an
    // ended packager's last manifests among them, a clean-up's removals).
    auto found = std::make_shared<NameSeries>();
    const std::shared_ptr<Shared> shared = shared_;
    FileJobs::shared().run(
        [found, dir = dir_] {
          *found = read_name_series(dir);
          return 0;
        },
        [found, shared, dir = dir_](int) {
          // Recalled behind the read: a clean-up that removed the files before it has noted them.
          found->merge_bounds(NameSeriesMemory::shared().recall(dir));
          shared->series_end = found->dash_end;
          shared->series_known = true;
        });
  } else {
    shared_->series_known = true;
  }
  join_worker();
}

HTTPDash::~HTTPDash() {
  backups_.forget_due();  // the final backup takes what a due one would
  // From here on no worker pass reaches this packager. The last frames are muxed and the last
  // segments saved first: the final manifests and backup must hold them.
  leave_worker();
  take_outcomes();
  // The final backup, and the deletion of the copies it no longer needs, go to the file writer.
  std::shared_ptr<DashBackupWork> final_backup;
  if (vod_) final_backup = onWriteDashBackup(true);
  for (std::vector<DashFile>& copies : recycled_)
    for (const DashFile& f : copies) FileJobs::shared().remove(dir_ + f.name);
  dash_mpd_destroy(writer_);
  writer_ = nullptr;
  for (int set = 0; set < kStreamSets; ++set)
    if (spools_[set].used) FileJobs::shared().remove(spool_path(set));
  if (!dir_.empty()) FileJobs::shared().release_dir(dir_);  // the writer's descriptor of it
  // Behind every write of the stream: what its last segments and its final backup came to is
  // known there, and the totals are said once.
  std::shared_ptr<Shared> shared = shared_;
  shared->attached = false;
  FileJobs::shared().run([] { return 0; },
                         [shared, final_backup](int) {
                           if (final_backup) {
                             const DashBackupWork& w = *final_backup;
                             bool left = false;
                             for (const std::vector<DashFile>& files : w.files)
                               left = left || !files.empty();
                             if (w.err != 0) shared->losses.backup_failed(w.what, w.err);
                             if (w.err != 0 || left || w.missing > 0)
                               shared->losses.backup_incomplete();
                           }
                           shared->losses.end();
                         });
}

// ---------------------------------------------------------------------------------------------
// sequence headers (publisher's coroutine)

int HTTPDash::put_aachdr(const AudioDecoderConfig& config) {
  const std::string& header = config.body;
  if (header.size() <= 3) {
    if (says_refusal(false)) diag("http-dash(%p) -bad aac hdr", (void*)this);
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
    if (says_refusal(true)) diag("http-dash(%p) - no support codec id(%d).", (void*)this, codec);
    return -1;
  }
  if (header.size() <= 12) {
    if (says_refusal(true)) diag("http-dash(%p) - bad sps-pps data1", (void*)this);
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
  } else if (dash_mpd_update_video(writer_, video_set_, config.width, config.height,
                                   config.record(), config.record_size())) {
    // The next manifest describes the pictures the new parameter sets bring.
    stored_ = true;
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
  take_outcomes();
  collect_backup();
  if (!floor_set_ && shared_->series_known) {
    floor_set_ = true;
    if (writer_ && shared_->series_end != INT64_MIN) writer_->floor = shared_->series_end - 1;
  }
  return floor_set_;
}

void HTTPDash::timeline_break() {
  if (writer_ && video_set_ < 0 && audio_set_ >= 0)
    dash_mpd_input(writer_, audio_set_, nullptr, 0, 0, 0, 0);
}

void HTTPDash::end_media() { flush_segments(); }

void HTTPDash::give_up_segment() {
  if (!writer_) return;
  dash_mpd_drop_segments(writer_);
  for (int set = 0; set < kStreamSets; ++set) {
    Spool& spool = spools_[set];
    // The next sample opens the spool afresh; its bytes so far go, so that none of them can
    // ever follow the next segment's.
    std::string().swap(spool.pending);
    if (spool.open) FileJobs::shared().remove(spool_path(set));
    spool.open = false;
    spool.broken = false;
  }
}

void HTTPDash::pass_ends() {
  take_outcomes();
  segments_stored();
}

void HTTPDash::mux_frame(const Queued& q) {
  // A worker that runs late must not look like a publisher that paused to the writer.
  if (writer_) writer_->late_ms = waited_ms(q);
  if (q.frame->get_type_id() == flv_tag::kAudio)
    dash_process_audio(q.frame);
  else if (q.frame->get_type_id() == flv_tag::kVideo)
    dash_process_video(q.frame);
}

int HTTPDash::dash_process_audio(SharedBuffer* frame) {
  if (audio_codec_ != kAudioCodecAac) {
    if (frame_fault(kUnknownAudio))
      diag("http-dash(%p) ts muxter unknown audio codec(%d)", (void*)this, audio_codec_);
    return -1;
  }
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
    if (frame_fault(kUnknownVideo))
      diag("http-dash(%p) ts muxter unknown video codec(%d)", (void*)this, video_codec_);
    return -1;
  }
  const uint64_t size = frame->size();
  const FlvFrame v = frame->frame();
  // The end-of-sequence tag a publisher sends as it leaves (packet type 2, no payload) carries no
  // picture, and is no fault.
  if (size == kFlvVideoHeaderSize && v.packet_type == kFlvEndOfSequence) return -2;
  if (size == kFlvVideoHeaderSize) {
    if (frame_fault(kVideoTooShort))
      diag("http-dash(%p) ts muxter packe len too small(%lu)", (void*)this,
           static_cast<unsigned long>(size));
    return -2;
  }
  if (size < kFlvVideoHeaderSize || frame->data() == nullptr) return -2;
  if (v.frame_type == kFlvVideoInfoFrame || !v.avc) {
    if (v.codec != kFlvCodecH264 && frame_fault(kNotAvc))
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
    if (annexb_to_length_prefixed(payload, n, nal_length_size_, sample_))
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
  if (set < 0 || set >= kStreamSets) return;
  Spool& spool = self->spools_[set];
  if (!spool.open) self->open_spool(set);
  // What is gathered goes first when this sample would take it past a hand-over's size: growing
  // past it would copy everything gathered, again and again.
  try {
    if (!FileJobs::gather_room(spool.pending, length)) {
      self->hand_over_spool(set);
      FileJobs::gather_room(spool.pending, length);
    }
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
  // Before the segment's first bytes: a failure since the last one may have been a directory
  // removed under the server, or an initialisation segment not written.
  if (shared_->repair_due && !shared_->repair_out) repair_disk();
  spool.used = true;
  spool.open = true;
  spool.room = spool.next_room;
  spool.spooled = int64_t(spool.room);
  auto first_err = std::make_shared<int>(0);
  spool.first_err = first_err;
  FileJobs::shared().open(
      spool_path(set),
      [first_err](int err) {
        if (err != 0 && *first_err == 0) *first_err = err;
      },
      spool.room);
}

void HTTPDash::hand_over_spool(int set) {
  Spool& spool = spools_[set];
  if (spool.pending.empty() || dir_.empty()) return;
  spool.used = true;
  spool.spooled += int64_t(spool.pending.size());
  // The string goes with the job; the next bytes start a small one of their own. A failed append
  // leaves the spool short, which its seal finds; the reason is kept for the loss's line.
  std::string bytes;
  bytes.swap(spool.pending);
  std::shared_ptr<int> first_err = spool.first_err;
  FileJobs::shared().append(spool_path(set), std::move(bytes), [first_err](int err) {
    if (err != 0 && first_err && *first_err == 0) *first_err = err;
  });
}

void HTTPDash::write_init(int set) {
  const std::shared_ptr<DashDisk> disk = disk_;
  const std::shared_ptr<Shared> shared = shared_;
  const std::string& path = init_path_[set];
  const std::string name = path.substr(dir_.size() + 1);
  FileJobs::shared().run(
      [disk, set, path, bytes = init_[set]] { return write_dash_init(*disk, set, path, bytes); },
      [shared, name](int err) {
        if (err == 0) return;
        shared->losses.write_failed(name, err);
        shared->repair_due = true;
      });
}

void HTTPDash::repair_disk() {
  auto repair = std::make_shared<DashRepair>();
  repair->dir = dir_;
  for (int set = 0; set < kStreamSets; ++set)
    if (!init_[set].empty()) repair->inits.push_back({set, init_path_[set], init_[set]});
  shared_->repair_due = false;
  shared_->repair_out = true;
  const std::shared_ptr<DashDisk> disk = disk_;
  const std::shared_ptr<Shared> shared = shared_;
  // Everything handed over so far went with the directory if it turns out to be gone.
  const uint64_t seq = seq_;
  FileJobs::shared().run([disk, repair] { return repair_dash_dir(*disk, *repair); },
                         [shared, repair, seq](int err) {
                           shared->repair_out = false;
                           if (err != 0) {
                             shared->losses.write_failed(repair->what, err);
                             shared->repair_due = true;
                           }
                           if (repair->gone && shared->attached) {
                             Outcome gone(Outcome::kGone);
                             gone.seq = seq;
                             shared->outcomes.push_back(std::move(gone));
                           }
                         });
}

int HTTPDash::dash_input(int set, const void* data, size_t length, int64_t start, int64_t,
                         int64_t duration, const char* name) {
  // The writer's names are the stream name, '/', then its own: "init.m4v", "<start>.m4a".
  if (dir_.empty() || name == nullptr || std::strlen(name) <= stream_.size()) return -1;
  if (set < 0 || set >= kStreamSets) return -1;
  const std::string relative = name + stream_.size();
  const bool init = relative == "/init.m4v" || relative == "/init.m4a";
  // Handed to the file writer (written aside and renamed, so a file is never seen half written);
  // it is on disk before the manifest that lists it, which is handed over after it.
  const std::string path = dir_ + relative;
  if (init) {
    init_[set].assign(static_cast<const char*>(data), length);
    init_path_[set] = path;
    write_init(set);
    stored_ = true;
    return 0;
  }
  // A media segment is its head followed by the samples spooled for the set, which the file
  // writer has by then (it keeps the order of what it is handed): the head goes into the room
  // the spool was opened with, and the spool becomes the segment.
  std::string head(static_cast<const char*>(data), length);
  Spool& spool = spools_[set];
  hand_over_spool(set);
  const bool broken = spool.broken || !spool.open;
  spool.broken = false;
  std::string fitted = spool.open ? fit_head_in_room(head, spool.room) : std::string();
  if (!fitted.empty()) head.swap(fitted);
  // The next head is about this one's size: a margin for a longer key frame interval, and the
  // free box's header.
  spool.next_room = length + length / 4 + 64;
  spool.open = false;
  const std::string spooled = spool_path(set);
  if (broken) {
    // Bytes of it could not be kept (memory was short): it is lost before it reaches the disk.
    FileJobs::shared().create(spooled);  // its bytes are of no use now
    shared_->losses.segment_lost(relative.substr(1), ENOMEM);
    return -EIO;
  }
  auto fate = std::make_shared<SegmentFate>();
  fate->path = path;
  const uint64_t seq = ++seq_;
  const std::shared_ptr<DashDisk> disk = disk_;
  const std::shared_ptr<Shared> shared = shared_;
  const std::shared_ptr<int> first_err = spool.first_err;
  const int64_t size = spool.spooled;
  FileJobs::shared().seal(
      spooled,
      [head = std::move(head), spooled, path, size, fate, disk, dir = dir_](int fd) {
        // A directory made again under the spool's name since the last look begins a new life:
        // this segment belongs to it, the ones before do not.
        same_dash_dir(*disk, dir);
        const int err =
            seal_spooled_segment(fd, head, mdat_payload_size(head), spooled, path, size);
        fate->err = err;
        if (err == 0) fate->generation = disk->generation;
        return err;
      },
      [shared, fate, set, start, seq, relative, path, first_err](int err) {
        if (err == 0) {
          shared->losses.segment_stored(set);
        } else {
          // The reason its bytes fell short, rather than the short spool the seal found.
          const int why = first_err && *first_err != 0 ? *first_err : err;
          shared->losses.segment_lost(relative.substr(1), why);
          shared->repair_due = true;
        }
        // Nothing is handed to the file writer from here (a completion waiting for room in its
        // queue would wait for itself): the packager removes a file that was sealed whole but
        // whose close failed, and after the stream's end it is left to the clean-up.
        if (err == 0 || !shared->attached) return;
        Outcome lost(Outcome::kSegment);
        lost.set = set;
        lost.start = start;
        lost.seq = seq;
        lost.err = err;
        lost.renamed = fate->err == 0;
        lost.path = path;
        shared->outcomes.push_back(std::move(lost));
      });
  fates_[set].push_back({start, seq, fate});
  const int track = set == audio_set_   ? kDashBackupAudio
                    : set == video_set_ ? kDashBackupVideo
                                        : -1;
  if (track >= 0) {
    std::vector<DashFile>& files = files_[track];
    DashFile file{start, relative};
    file.duration = duration;
    file.seq = seq;
    file.fate = fate;
    files.push_back(std::move(file));
    if (!vod_) recycle_dash_file(start, files, dir_, clock_());
  }
  stored_ = true;
  return 0;
}

void HTTPDash::forget_segment(int set, int64_t start, uint64_t seq) {
  dash_mpd_forget_segment(writer_, set, start);
  if (set >= 0 && set < kStreamSets) {
    std::vector<EntryFate>& fates = fates_[set];
    for (auto it = fates.begin(); it != fates.end(); ++it)
      if (it->seq == seq) {
        fates.erase(it);
        break;
      }
  }
  for (std::vector<DashFile>& files : files_)
    for (auto it = files.begin(); it != files.end(); ++it)
      if (it->seq == seq) {
        files.erase(it);
        return;
      }
}

void HTTPDash::take_outcomes() {
  // Called at every pass. The outcomes come into a vector of the packager's own, the two trading
  // places each time: once each has held a segment's few, neither allocates again (a deque made
  // here or kept in the shared state held half a KiB).
  if (shared_->outcomes.empty()) return;
  std::vector<Outcome>& outcomes = taken_;
  outcomes.swap(shared_->outcomes);
  for (Outcome& o : outcomes) {
    switch (o.kind) {
      case Outcome::kSegment:
        forget_segment(o.set, o.start, o.seq);
        if (o.renamed) FileJobs::shared().remove(o.path);
        break;
      case Outcome::kManifest: {
        // The live window's files the manifest on disk names stay while it may be played.
        const DashManifestWork& m = *o.manifest;
        if (vod_ || m.which != kDashLiveManifest || !m.written) break;
        const int64_t now = clock_();
        for (int track = 0; track < kDashBackupTracks; ++track) {
          const int set = track == kDashBackupAudio ? audio_set_ : video_set_;
          if (set >= 0 && set < kDashMaxSets)
            mark_dash_listed(files_[track], now, writer_ ? writer_->max_segment_duration : 0,
                             m.named[set]);
        }
        break;
      }
      case Outcome::kGone:
        // The directory went with every segment handed over before its repair: they leave the
        // timeline (the next segment follows a hole) and the live window. A recording's
        // segments stay listed for its next backup, which counts them lost.
        for (int set = 0; set < kStreamSets; ++set) {
          std::vector<EntryFate>& fates = fates_[set];
          size_t gone = 0;
          for (; gone < fates.size() && fates[gone].seq <= o.seq; ++gone)
            dash_mpd_forget_segment(writer_, set, fates[gone].start);
          fates.erase(fates.begin(), fates.begin() + std::ptrdiff_t(gone));
        }
        if (!vod_)
          for (std::vector<DashFile>& files : files_) {
            size_t gone = 0;
            while (gone < files.size() && files[gone].seq <= o.seq) ++gone;
            files.erase(files.begin(), files.begin() + std::ptrdiff_t(gone));
          }
        for (std::vector<DashFile>& copies : recycled_) copies.clear();
        break;
    }
  }
  outcomes.clear();
}

void HTTPDash::write_manifest(DashManifestKind which, const std::string& path, int kind) {
  auto work = std::make_shared<DashManifestWork>();
  try {
    work->snapshot = dash_mpd_snapshot(writer_);
    for (int set = 0; set < writer_->count && set < kStreamSets; ++set) {
      // What left the timeline needs no fate any more.
      std::vector<EntryFate>& fates = fates_[set];
      const std::vector<dash_timeline_entry_t>& timeline = writer_->sets[set].timeline;
      size_t gone = 0;
      while (gone < fates.size() &&
             (timeline.empty() || fates[gone].start < timeline.front().start))
        ++gone;
      fates.erase(fates.begin(), fates.begin() + std::ptrdiff_t(gone));
      work->fates[set].reserve(fates.size());
      for (const EntryFate& e : fates) work->fates[set].emplace_back(e.start, e.fate);
    }
  } catch (const std::bad_alloc&) {
    RTMPConfig::mMaxMemory = true;
    return;
  }
  work->path = path;
  work->which = which;
  work->snapshot.kind = kind;
  work->now = static_cast<time_t>(clock_() / 1000);
  const std::shared_ptr<DashDisk> disk = disk_;
  const std::shared_ptr<Shared> shared = shared_;
  // Written aside and renamed over the old file, so a reader never sees half a manifest.
  FileJobs::shared().run([disk, work] { return write_dash_manifest(*disk, *work); },
                         [shared, work](int err) {
                           if (err != 0) {
                             shared->losses.write_failed(
                                 work->path.substr(work->path.rfind('/') + 1), err);
                             shared->repair_due = true;
                             return;
                           }
                           if (work->init_missing) shared->repair_due = true;
                           if (work->written) {
                             uint32_t sets = 0;
                             for (int i = 0; i < kDashMaxSets; ++i)
                               if (!work->named[i].empty()) sets |= 1u << i;
                             shared->losses.manifest_written(sets);
                           }
                           if (!shared->attached) return;
                           Outcome written(Outcome::kManifest);
                           written.manifest = work;
                           shared->outcomes.push_back(std::move(written));
                         });
}

void HTTPDash::write_manifests() {
  if (!writer_ || live_path_.empty() || !lists_a_segment(writer_)) return;
  write_manifest(kDashLiveManifest, live_path_, kDashKindDynamic);
  if (vod_) write_manifest(kDashVodManifest, vod_path_, kDashKindStatic);
}

// ---------------------------------------------------------------------------------------------
// VOD backup

namespace {

// Moves the entries of `from` to the end of `to`.
void move_all(std::vector<DashFile>& from, std::vector<DashFile>& to) {
  for (DashFile& f : from) to.push_back(std::move(f));
  from.clear();
}

// Puts `from` in front of `to`.
void prepend(std::vector<DashFile>& to, std::vector<DashFile>& from) {
  to.insert(to.begin(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

std::shared_ptr<DashBackupWork> HTTPDash::onWriteDashBackup(bool final) {
  if (!writer_ || dir_.empty()) return nullptr;
  collect_backup();
  if (!final && !backups_.may_start()) return nullptr;
  auto work = std::make_shared<DashBackupWork>();
  work->final = final;
  if (final) work->before = backups_.take_out();
  const size_t least = final ? 0 : 1;
  if (files_[kDashBackupAudio].size() <= least && files_[kDashBackupVideo].size() <= least) {
    diag("http-dash(%p) skiped backup because queue too small", (void*)this);
    // The final one goes all the same: the stream's manifests and recorded copies go with it.
    if (!final) return nullptr;
  }
  try {
    work->snapshot = dash_mpd_snapshot(writer_);
  } catch (const std::bad_alloc&) {
    RTMPConfig::mMaxMemory = true;
    return nullptr;
  }
  work->dir = dir_;
  work->now = static_cast<time_t>(clock_() / 1000);
  work->disk = disk_;
  work->set[kDashBackupAudio] = audio_set_;
  work->set[kDashBackupVideo] = video_set_;
  for (int track = 0; track < kDashBackupTracks; ++track) {
    const int set = work->set[track];
    if (set >= 0 && set < kStreamSets) work->init[track] = init_[set];
    // Once handed over, the segments count as described: the static manifest starts after them.
    move_all(files_[track], work->files[track]);
    move_all(recycled_[track], work->recycled[track]);
  }
  dash_mpd_mark_listed(writer_);
  if (final) {
    work->manifests[kDashLiveManifest] = live_path_;
    work->manifests[kDashVodManifest] = vod_path_;
    backups_.start_final(work, &write_final_dash_backup);
    return work;
  }
  // The static manifest without what the backup takes goes first: the backup deletes no copy a
  // manifest on disk still names.
  write_manifests();
  backups_.start(work, &write_dash_backup);
  // Done at once when no writer thread runs.
  collect_backup();
  return work;
}

void HTTPDash::collect_backup() {
  const std::shared_ptr<DashBackupWork> w = backups_.take_done();
  if (!w) return;
  // What was not backed up stays listed for the next one, before what was stored since.
  for (int track = 0; track < kDashBackupTracks; ++track) {
    prepend(files_[track], w->files[track]);
    prepend(recycled_[track], w->recycled[track]);
  }
  if (w->err != 0) {
    shared_->losses.backup_failed(w->what, w->err);
    shared_->repair_due = true;
  } else if (w->boxed > 0) {
    shared_->losses.backup_written();
  }
  if (w->missing > 0) shared_->losses.backup_incomplete();
  if (backups_.again()) onWriteDashBackup();
}

// ---------------------------------------------------------------------------------------------

std::string HTTPDash::get_info() {
  char self[32];
  snprintf(self, sizeof self, "%p", (void*)this);
  return std::string(RTMPConfig::mHttpSSL ? "https-dash(obj: " : "http-dash(obj: ") + self +
         ", vod: " + (vod_ ? "yes" : "no") +
         ", url: " + HTTPUtils::http_url(false, stream_key(dir_)) + ".mpd)";
}
