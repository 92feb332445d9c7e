#pragma once
// HLS segmenter of one stream: takes the MPEG-TS packets of the stream one at a time, each tagged
// with the time and key flag of its access unit, cuts segments at key packets once the segment
// duration has passed, keeps the live window and the VOD list, composes the m3u8 texts and decides
// when a live file is deleted and when a VOD backup is due. Every file operation is a virtual that
// the file store (hls_maker_imp.h) implements, so this class is testable without a disk.
//
// Times are milliseconds of the media clock (the packets' timestamps), except the backup period and
// how long a file that left the live playlist stays (the last playlist naming it plus one target
// duration), which run on the wall clock of `setClock` (the system clock unless a test replaces
// it).
//
// What the lists name is on disk. A closed segment waits until the store says its file is whole
// (segmentWritten) before any list names it; one that is not is never listed, and the next one
// listed is marked as a break (#EXT-X-DISCONTINUITY). A listed segment gets the next media
// sequence number and keeps it (a lost one leaves a gap in the file numbers only), and a list's
// media sequence is its first entry's own number. A file that left the live window goes only once a
// live playlist not naming it has been written (livePlaylistWritten), and when the stream's
// directory went from under the store (directoryChecked) whatever the lists named went with it. The
// store's answers come in the order the writer did the work, and are taken in that order.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/stopwatch.h"

// One closed segment.
struct hlsSegment {
  bool key = false;      // flag of the packet that closed it (always set for TS)
  int64_t duration = 0;  // milliseconds from the cut that opened it to the cut that closed it
  std::string name;      // file name given by the store, e.g. "12.ts"
  // The first segment of a new publisher's media: players must reset their decoders and not take
  // its timestamps for a continuation (#EXT-X-DISCONTINUITY in front of it).
  bool discontinuity = false;
  // Milliseconds (rounded up) from the segment's earliest decode time to the first moment every
  // medium in it is presented: a B-frame stream's first picture comes its composition offset
  // after the key frame's decoding. 0 when both coincide (audio only, no reordering).
  int64_t lead = 0;
  // The number it was opened with, which its file is named after (a segment lost between two
  // leaves a gap in these).
  int64_t number = 0;
  // Its media sequence number, given when it is listed: one more than the segment listed before
  // it, kept for its life, so a player that reads it in successive playlists finds it at the same
  // number whatever was lost before it.
  int64_t sequence = 0;
};

class HlsMaker {
 public:
  using Clock = std::function<int64_t()>;  // wall clock, milliseconds since the epoch

  explicit HlsMaker(bool vod);
  virtual ~HlsMaker();
  HlsMaker(const HlsMaker&) = delete;
  HlsMaker& operator=(const HlsMaker&) = delete;

  // TS packets of an access unit with timestamp `ms` (one or all of them): the cut rule runs
  // first, so the packets that cause a cut are the first of the new file.
  void ts_data(const void* data, unsigned length, long ms, bool key);
  void addNewTs(long ms, bool key);
  // The packets that follow belong to a new publisher: the next key packet starts a segment,
  // whatever the open one holds, and that segment is marked as a discontinuity.
  void markDiscontinuity();
  // The open segment's lead (see hlsSegment::lead), as the writer learns it from the units it
  // muxes; kept with the segment when it closes.
  void setOpenSegmentLead(int64_t ms) { open_lead_ = ms; }
  // Whether a key packet at `ms` would start a new segment: none is open, or the open one holds
  // the segment duration. Lets a writer of an audio-only stream mark the units that may start
  // one (each key unit costs the tables in front of it) without cutting anything itself.
  bool cutDue(long ms) const;
  // Whether a segment is open (the stream's media have begun and not ended).
  bool segmentOpen() const { return !current_name_.empty(); }
  // Whether a key packet at `ms` would start a new segment: cutDue, or a new publisher's media.
  bool startsSegment(long ms) const { return cutDue(ms) || break_pending_; }
  // fMP4 twin: every call brings one whole segment (`duration` milliseconds long), which gets the
  // next file, is written and closed, and is listed with its own duration as soon as the store
  // says it is whole. Nothing stays open between calls, so the last segment is never left out of
  // the lists.
  void m4s_data(const void* data, unsigned length, long duration, bool key);
  // The stream's end in the TS form: the open segment closes at `end_ms` of the media clock (just
  // past its last frame, so it lasts as long as it plays; not past its cut: its last packet's
  // time) and is listed as a cut one is, live playlist and VOD list alike: a player gets the
  // stream's last seconds, not only the recording. The next key packet opens a new segment.
  // False when none was open.
  bool endTs(int64_t end_ms);
  // The open segment (TS form) lacks frames: it is given up, never listed, and its file goes;
  // the next key packet opens a segment marked as a discontinuity. False when none was open.
  bool dropOpenSegment();
  // No media will follow in this list (the segmenter goes; a later publisher starts a list of
  // its own, numbered on from this one's): the live playlist is written once more, ending in
  // #EXT-X-ENDLIST, so a player plays to its end and stops instead of waiting for numbers that
  // never come. Call it once nothing waits for the writer (settled()).
  void endLive(bool mp4);
  // Whether no closed segment (nor directory check) waits for the store's answer.
  bool settled() const { return awaited_.empty(); }

  void makeLiveTsPlayList(bool end);
  void makeVodTsPlayList(const std::string& name);
  void makeLiveMp4PlayList(bool end);
  void makeVodMp4PlayList(const std::string& name);

  void setClock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock(Brennavoltique::wall_clock_ms);
    if (vod_) backup_mark_ = clock_();
  }

  // Read access for the store and for tests.
  const std::vector<hlsSegment>& liveList() const { return live_list_; }
  // The oldest number a live playlist names, the one on disk or the one being written; -1 when
  // none names any. A file from there on stays.
  int64_t oldestLiveNamed() const;
  const std::vector<hlsSegment>& vodList() const { return vod_list_; }
  const std::string& streamName() const { return stream_name_; }
  int64_t counter() const { return counter_; }
  // Marked segments that have left the live window.
  int64_t discontinuitySequence() const { return discontinuity_seq_; }

  // Texts of the composers (the make* operations hand them to the store).
  std::string liveTsText(bool end) const { return liveText(false, end); }
  std::string vodTsText(const std::vector<hlsSegment>& list, const std::string& name) const {
    return vodText(false, stream_name_, rules_.map_in_backup, list, name);
  }
  std::string liveMp4Text(bool end) const { return liveText(true, end); }
  std::string vodMp4Text(const std::vector<hlsSegment>& list, const std::string& name) const {
    return vodText(true, stream_name_, rules_.map_in_backup, list, name);
  }
  // The VOD text of either form from its parts alone (no segmenter state), so that it can be
  // composed where a backup is written: `mp4` the fMP4 form, `map_in_backup` as in Rules.
  static std::string vodText(bool mp4, const std::string& stream, bool map_in_backup,
                             const std::vector<hlsSegment>& list, const std::string& name);
  // The live text of either form: `mp4` the fMP4 form, `end` with the end tag.
  std::string liveText(bool mp4, bool end) const {
    return liveText(mp4, end, stream_name_, live_list_, discontinuity_seq_, target_);
  }
  // The same from its parts alone, so that it can be composed again where the files are looked
  // at: `discontinuity_seq` the marked entries gone from the front of the list, `target` the
  // list's target duration so far (targetFor).
  static std::string liveText(bool mp4, bool end, const std::string& stream,
                              const std::vector<hlsSegment>& list, int64_t discontinuity_seq,
                              int64_t target);

  // #EXT-X-TARGETDURATION: whole seconds a segment of `ms` asks for (its duration rounded to the
  // nearest second, at least 1), and what a list asks for given what it asked for before
  // (`least`): the most of both, 0 for an empty list. A live list's target is the most any
  // segment it ever listed asked for (targetDuration()), so it stays while the encoder keeps its
  // key-frame interval and never goes down; a VOD list's is its own entries'.
  static int64_t targetSeconds(int64_t ms);
  static int64_t targetFor(const std::vector<hlsSegment>& list, int64_t least);
  int64_t targetDuration() const { return target_; }

  // The numbers an earlier list of the directory reached (storage/name_series.h): the next
  // segment opened takes `next` as its number and media sequence number (or more), and is
  // marked as a break, its MPEG-TS counters not following the ones before it. Only before the
  // first segment opens; later calls change nothing.
  void continueNumbers(int64_t next);

  // What a playlist may name of its list when `there` says whose files are on disk (looked at
  // right before the playlist replaces the one on disk: a removal that left the directory
  // standing takes files without the store's knowing). Live: only the entries after the newest
  // one that went, since a player matches entries across reloads by their media sequence
  // numbers and a hole inside the list would move every number behind it; the marked entries
  // left out in front count into `discontinuity_seq`. VOD (a whole list, read once): every entry
  // that went is left out, and the next one kept is marked as a break, as in a backup.
  using OnDisk = std::function<bool(const hlsSegment&)>;
  static std::vector<hlsSegment> liveOnDisk(const std::vector<hlsSegment>& list,
                                            const OnDisk& there, int64_t& discontinuity_seq);
  static std::vector<hlsSegment> vodOnDisk(const std::vector<hlsSegment>& list,
                                           const OnDisk& there);

 protected:
  // Opens segment file n and returns its file name; an empty name when it could not be opened,
  // so that the segment is never listed.
  virtual std::string onOpenTs(int n) = 0;
  virtual std::string onOpenMp4(int n) = 0;
  virtual void onDelTs(int n) = 0;
  virtual void onDelMp4(int n) = 0;
  virtual void onWriteTs(const char* data, int length) = 0;
  virtual void onWriteMp4(const char* data, int length) = 0;
  virtual void onWriteHlsLive(const std::string& text) = 0;
  // An empty name stores the running VOD playlist, another the playlist of that backup.
  virtual void onWriteHlsVod(const std::string& text, const std::string& name) = 0;
  // Folds the VOD list into a dated backup; what it could not take stays in the list.
  virtual void onWriteTsBackup() = 0;
  virtual void onWriteMp4Backup() = 0;
  // The open segment ends (a cut, endTs): its last bytes go to its file, which the store has
  // finished, and it says whether the file is whole (segmentWritten).
  virtual void onCloseTs() {}
  // The open segment is given up (dropOpenSegment): its file is removed, whatever of it was
  // handed over.
  virtual void onDropTs() {}
  // The segment opened last is closed (a cut, the stream's end; fMP4: right after its bytes):
  // the store has its file finished and says whether it is whole (segmentWritten).
  virtual void onCloseMp4() {}
  // The stream's directory went, and with it every file the lists named: they have left the
  // lists, `vod_entries` of them from the VOD list (not in any recording now).
  virtual void onListsGone(size_t vod_entries) { (void)vod_entries; }

  // ---- the store's answers, in the order the writer did the work; each may come at once (a
  // writer without a thread) or later (from its completions)
  // Segment `number` (closed with onCloseTs/onCloseMp4) is whole on disk, or not.
  void segmentWritten(int64_t number, bool whole);
  // The store asks the writer whether the stream's directory is still there (before a segment's
  // file is opened): the ticket of that answer, which comes with directoryChecked.
  uint64_t expectDirectoryCheck();
  // `gone`: the directory was missing (and was made again).
  void directoryChecked(uint64_t ticket, bool gone);
  // The live playlist handed over with onWriteHlsLive (the oldest not answered yet) is on disk,
  // or not.
  void livePlaylistWritten(bool ok);

  // Where the older twin of this segmenter (dash_maker.h) differs; the defaults are this one's.
  struct Rules {
    int64_t live_cache = -1;        // files kept beyond the window in live mode; -1: `hlslivecache`
    int64_t backup_period_ms = -1;  // VOD backup period; -1: `vodduration` minutes
    bool live_mp4_playlist = true;  // whether the fMP4 form writes a live playlist at all
    // The fMP4 VOD map line names the backup's own init.mp4 (percent-encoded); when false it is
    // always stream + "/init.mp4" as it stands.
    bool map_in_backup = true;
    // The live list keeps entries past the window while they cover less than three target
    // durations (players start that far behind the live edge); a twin that writes no live
    // playlist keeps the window as it is.
    bool cover_targets = true;
  };
  Rules rules_;
  // The form of the playlist being handed over (onWriteHlsLive, onWriteHlsVod), for a store that
  // composes it again from the lists.
  struct Composing {
    bool mp4 = false;
    bool end = false;  // live: with the end tag
  };
  Composing composing_;

  int64_t nowMs() const { return clock_(); }
  // The segment being written, as a closed entry, for the final backup: appended to the VOD list
  // and forgotten as the open segment. False when no segment is open.
  bool closeOpenSegment();

  // While the segmenter is in one of its operations the store's answers are only noted; they
  // are taken in (settle) when the outermost operation ends, or at once when none runs.
  class Turn {
   public:
    explicit Turn(HlsMaker& m) : m_(m) { ++m_.depth_; }
    ~Turn() {
      if (--m_.depth_ == 0) m_.settle();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    HlsMaker& m_;
  };
  bool inTurn() const { return depth_ > 0; }

  bool vod_;
  float duration_;  // seconds per segment
  int window_;      // least number of entries the live playlist lists, S
  int64_t counter_ = 0;
  int64_t last_cut_ = 0;
  std::string stream_name_;
  std::string current_name_;
  int64_t current_number_ = 0;        // the open segment's number
  // Vectors, like the queues below: an empty std::deque holds half a KiB for the stream's life,
  // while these hold a few entries (the live window, the copies of a backup, a recording's
  // segments until its backup) and lose their oldest once a segment.
  std::vector<std::string> recycler_;  // paths already copied into a backup, oldest first
  std::vector<hlsSegment> live_list_;
  std::vector<hlsSegment> vod_list_;

 private:
  enum class Form { Ts, Mp4 };
  // What waits for the store's answer, in the order the work went to the writer.
  struct Awaited {
    enum class Kind { Segment, DirectoryCheck } kind = Kind::Segment;
    enum class Answer { None, Yes, No } answer = Answer::None;
    uint64_t ticket = 0;  // a directory check's
    Form form = Form::Ts;
    hlsSegment seg;  // a segment's entry, listed once it is whole
  };
  // Takes in the answers at the front of awaited_, in order: lists the whole segments, drops the
  // lost ones (marking the next one listed), forgets the lists when the directory went.
  void settle();
  // Queues a closed segment to wait for the store's answer.
  void await(Form form, const hlsSegment& seg);
  // The directory went: every entry leaves the lists; the next one listed is a break.
  void forgetListed();
  void cut(Form form, int64_t ms, int64_t duration, bool key);
  // The open segment as a closed entry ending at `end_ms`; it is forgotten as the open segment.
  hlsSegment takeOpenSegment(int64_t end_ms);
  // Lists a closed segment: live window, live playlist, VOD list and playlist, backup check.
  void list(Form form, const hlsSegment& seg);
  std::string openMp4();
  void delOld(Form form);
  // The cut time the clock rule gives for a packet at `ms` (moved along when the clock started
  // anew, else the last cut).
  int64_t cutTimeFor(int64_t ms) const;
  void followClock(int64_t ms);
  // Remembers the live playlist handed to the store, naming the first `count` entries: what it
  // names and how long a player may go on with it.
  void noteLiveListed(size_t count);

  // A file that left the live window and when it may go: once a live playlist that does not name
  // it is on disk, plus the length of the last one on disk that did and one target duration.
  struct Retired {
    int64_t number;
    int64_t named_span = 0;  // of the last playlist on disk naming it; 0: none did
    bool released = false;   // a playlist not naming it is on disk
    int64_t listed_at = 0;   // wall clock when that playlist was written
    int64_t not_before = 0;  // that time plus named_span
  };
  // A live playlist: the numbers it names and how long a player may go on with it.
  struct Listing {
    int64_t first = -1;
    int64_t last = -1;
    int64_t span = 0;
  };

  Clock clock_;
  // Vectors: a few entries each, taken from the front; an empty std::deque holds half a KiB, for
  // every stream's life.
  std::vector<Retired> retired_;   // oldest first
  std::vector<Listing> listings_;  // handed to the store, not answered yet, oldest first
  Listing on_disk_;                // the live playlist last written (first -1: none)
  std::vector<Awaited> awaited_;
  uint64_t tickets_ = 0;
  int depth_ = 0;                  // operations of the segmenter running (Turn)
  bool listed_any_ = false;        // a segment has been listed
  bool mark_listed_ = false;       // the next segment listed follows a loss: a break
  int64_t next_sequence_ = 0;      // the media sequence number of the next segment listed
  int64_t backup_mark_ = 0;        // wall-clock start of the current backup period
  int64_t last_ms_ = 0;            // timestamp of the latest packet
  bool seen_ = false;              // a packet has been seen
  bool break_pending_ = false;     // markDiscontinuity: the next cut opens a marked segment
  bool current_break_ = false;     // the open segment is marked
  int64_t open_lead_ = 0;          // the open segment's lead
  int64_t discontinuity_seq_ = 0;  // marked segments gone from the live window
  int64_t target_ = 0;             // the live list's target duration so far, seconds
  bool earlier_list_ = false;      // continueNumbers: an earlier list named segments before ours
};
