#include "hls/hls_maker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "packaging/packager_backups.h"
#include "stream_model/http_utils.h"
#include "storage/file_utils.h"
#include "config/rtmp_config.h"
#include "runtime/stopwatch.h"

namespace {

// The live playlist keeps listing segments until it covers this many target durations: a player
// holds itself that far behind the live edge, and with a shorter list it starts at the list's
// first segment and seeks over the gap before its first picture. The configured count stays the
// least that is listed.
constexpr int64_t kLiveTargetsListed = 3;
// Beyond the configured count at most this many more entries are listed, whatever the durations
// (a long segment among many short ones after a publisher's restarts), so the playlist stays
// bounded.
constexpr size_t kLiveExtraListed = 64;

// A step back of the media clock up to this much is interleaving jitter between audio and video
// (the cut packet may be followed by a slightly older one); a larger one is a publisher that came
// back with a clock started anew.
constexpr int64_t kClockJitterMs = 1000;

// Whole seconds, rounded up, of the longest listed entry; 0 for none: how long a player may go on
// with a list naming them, for the retention of their files.
int64_t longest_whole_seconds(const std::vector<hlsSegment>& list, size_t count) {
  int64_t longest = 0;
  for (size_t i = 0; i < count && i < list.size(); ++i)
    longest = std::max(longest, list[i].duration);
  return (longest + 999) / 1000;
}

}  // namespace

int64_t HlsMaker::targetSeconds(int64_t ms) {
  // The rule players hold each #EXTINF to: its duration rounded to the nearest whole second is
  // at most the target. A 6.001 s segment asks for 6, not 7.
  return std::max<int64_t>((std::max<int64_t>(ms, 0) + 500) / 1000, 1);
}

int64_t HlsMaker::targetFor(const std::vector<hlsSegment>& list, int64_t least) {
  int64_t target = least;
  for (const hlsSegment& seg : list) target = std::max(target, targetSeconds(seg.duration));
  return list.empty() ? 0 : target;
}

namespace {

// The media sequence number of the first listed entry, its own (never read back from a file name,
// so a name keeps its number whatever was lost before it); -1 for an empty list.
int64_t media_sequence(const std::vector<hlsSegment>& list) {
  return list.empty() ? -1 : list.front().sequence;
}

// Whether the live list still covers enough time without its first entry.
bool covers_without_front(const std::vector<hlsSegment>& list) {
  int64_t span = 0;
  int64_t longest = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    span += list[i].duration;
    longest = std::max(longest, list[i].duration);
  }
  return span >= kLiveTargetsListed * ((longest + 999) / 1000) * 1000;
}

// A player joining a live list holds itself three target durations behind its end, and on a list
// shorter than that (a young stream) starts at its first entry. Where that lands on an entry's
// beginning (a young list; one whose entries last whole target durations, as the rounded target
// makes common), it takes the entry's earliest decode time for its start. On a B-frame stream
// nothing is presented there yet: the first picture comes its composition offset later, and the
// player (hls.js) finds its playhead stuck in front of the media and seeks over the hole,
// reporting it. Such a list names where that entry's presentation really begins; any other needs
// no start, and the players that ignore the tag start as before.
std::string start_line(const std::vector<hlsSegment>& list, int64_t target) {
  int64_t span = 0;
  for (const hlsSegment& seg : list) span += seg.duration;
  const int64_t at = std::max<int64_t>(span - kLiveTargetsListed * target * 1000, 0);
  int64_t begins = 0;
  for (const hlsSegment& seg : list) {
    if (at < begins + seg.duration) {
      if (seg.lead <= 0 || at - begins >= seg.lead) return std::string();
      const int64_t offset = begins + seg.lead;
      char text[80];
      std::snprintf(text, sizeof text, "#EXT-X-START:TIME-OFFSET=%lld.%03lld,PRECISE=YES\n",
                    (long long)(offset / 1000), (long long)(offset % 1000));
      return text;
    }
    begins += seg.duration;
  }
  return std::string();
}

std::string entry_lines(const hlsSegment& seg) {
  return seg.discontinuity ? "#EXT-X-DISCONTINUITY\n" : std::string();
}

// Always fixed decimals: "%g" turns a long segment into exponent notation, which no player reads.
std::string extinf(int64_t ms) {
  ms = std::max<int64_t>(ms, 0);
  char text[64];
  std::snprintf(text, sizeof text, "#EXTINF:%lld.%03lld,\n", (long long)(ms / 1000),
                (long long)(ms % 1000));
  return text;
}

std::string head(int version, bool allow_cache_line, bool allow_cache, int64_t target,
                 int64_t seq) {
  std::string t = "#EXTM3U\n#EXT-X-VERSION:" + std::to_string(version) + "\n";
  if (allow_cache_line) t += allow_cache ? "#EXT-X-ALLOW-CACHE:YES\n" : "#EXT-X-ALLOW-CACHE:NO\n";
  t += "#EXT-X-TARGETDURATION:" + std::to_string(target) + "\n";
  t += "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(seq) + "\n";
  return t;
}

}  // namespace

HlsMaker::HlsMaker(bool vod)
    : vod_(vod),
      duration_(RTMPConfig::mHlsDuration == 0 ? 1.0f : float(RTMPConfig::mHlsDuration)),
      window_(int(std::min<uint32_t>(std::max<uint32_t>(RTMPConfig::mHlsSegment, 1), 1u << 20))),
      clock_(Brennavoltique::wall_clock_ms) {
  if (vod_) backup_mark_ = clock_();
}

HlsMaker::~HlsMaker() {
  for (const std::string& path : recycler_) delete_file(path);
}

inline int64_t HlsMaker::cutTimeFor(int64_t ms) const {
  if (seen_ && ms < last_cut_ && last_cut_ - ms > kClockJitterMs) {
    // Keep the time the open segment already holds and count on from the new clock, so the
    // segment is cut after its duration instead of when the new clock passes the old one.
    const int64_t held = last_ms_ > last_cut_ ? last_ms_ - last_cut_ : 0;
    return ms - held;
  }
  return last_cut_;
}

inline void HlsMaker::followClock(int64_t ms) {
  last_cut_ = cutTimeFor(ms);
  last_ms_ = ms;
  seen_ = true;
}

bool HlsMaker::cutDue(long ms) const {
  if (current_name_.empty()) return true;
  return double(int64_t(ms) - cutTimeFor(ms)) >= 1000.0 * double(duration_);
}

void HlsMaker::ts_data(const void* data, unsigned length, long ms, bool key) {
  Turn turn(*this);
  addNewTs(ms, key);
  onWriteTs(static_cast<const char*>(data), int(length));
}

void HlsMaker::markDiscontinuity() { break_pending_ = true; }

void HlsMaker::continueNumbers(int64_t next) {
  if (next <= counter_ || counter_ != 0 || !current_name_.empty() || listed_any_ ||
      !awaited_.empty())
    return;
  counter_ = next;
  next_sequence_ = next;
  earlier_list_ = true;
  break_pending_ = true;
}

void HlsMaker::addNewTs(long ms, bool key) {
  Turn turn(*this);
  // With no segment open (the stream's start, or a file that could not be created) the first key
  // packet opens one: nothing before it can start a segment, and nothing after it is lost.
  const bool due = key && (cutDue(ms) || break_pending_);
  followClock(ms);
  if (!due) return;
  cut(Form::Ts, ms, int64_t(ms) - last_cut_, key);
}

void HlsMaker::m4s_data(const void* data, unsigned length, long duration, bool key) {
  Turn turn(*this);
  const int64_t number = counter_;
  const bool follows = listed_any_ || !awaited_.empty() || earlier_list_;
  // The bytes reach the file, and the file is finished, before any playlist names it.
  const std::string name = openMp4();
  onWriteMp4(static_cast<const char*>(data), int(length));
  if (name.empty()) {
    // Its media are missing between the segments around it.
    break_pending_ = true;
    return;
  }
  hlsSegment seg{key, int64_t(duration), name};
  seg.number = number;
  // The writer closed the segment before the break: this one is the first after it.
  seg.discontinuity = break_pending_ && follows;
  break_pending_ = false;
  await(Form::Mp4, seg);
  onCloseMp4();
}

inline std::string HlsMaker::openMp4() {
  const int number = int(counter_);
  ++counter_;
  current_name_.clear();  // a whole segment per call: none stays open
  return onOpenMp4(number);
}

void HlsMaker::await(Form form, const hlsSegment& seg) {
  Awaited a;
  a.form = form;
  a.seg = seg;
  awaited_.push_back(std::move(a));
}

void HlsMaker::cut(Form form, int64_t ms, int64_t duration, bool key) {
  last_cut_ = ms;
  const bool closed = !current_name_.empty();
  // Only a segment that follows another one is a break; the stream's first is just its start.
  const bool follows = closed || listed_any_ || !awaited_.empty() || earlier_list_;
  if (closed) {
    hlsSegment seg;
    seg.key = key;
    seg.duration = duration;
    seg.name = current_name_;
    seg.number = current_number_;
    seg.discontinuity = current_break_;
    seg.lead = open_lead_;
    await(form, seg);
    current_name_.clear();
    // Its last bytes go first; the store answers once the file is finished.
    if (form == Form::Ts) onCloseTs();
  }
  open_lead_ = 0;
  const int number = int(counter_);
  ++counter_;
  std::string name = form == Form::Ts ? onOpenTs(number) : onOpenMp4(number);
  current_break_ = break_pending_ && follows;
  break_pending_ = false;
  current_name_ = std::move(name);
  current_number_ = number;
  // A file that could not be opened: the packets up to the next key packet go nowhere, and the
  // segment that one opens follows a hole.
  if (current_name_.empty()) break_pending_ = true;
  if (!closed) delOld(form);
}

void HlsMaker::segmentWritten(int64_t number, bool whole) {
  Turn turn(*this);
  for (Awaited& a : awaited_) {
    if (a.kind != Awaited::Kind::Segment || a.seg.number != number) continue;
    if (a.answer == Awaited::Answer::None)
      a.answer = whole ? Awaited::Answer::Yes : Awaited::Answer::No;
    return;
  }
}

uint64_t HlsMaker::expectDirectoryCheck() {
  const uint64_t ticket = ++tickets_;
  Awaited a;
  a.kind = Awaited::Kind::DirectoryCheck;
  a.ticket = ticket;
  awaited_.push_back(std::move(a));
  return ticket;
}

void HlsMaker::directoryChecked(uint64_t ticket, bool gone) {
  Turn turn(*this);
  for (Awaited& a : awaited_) {
    if (a.kind != Awaited::Kind::DirectoryCheck || a.ticket != ticket) continue;
    if (a.answer == Awaited::Answer::None)
      a.answer = gone ? Awaited::Answer::Yes : Awaited::Answer::No;
    return;
  }
}

void HlsMaker::settle() {
  // Inside a turn of its own: what it does (listing, a backup) may bring more answers, which
  // this loop takes in as they come.
  ++depth_;
  while (!awaited_.empty() && awaited_.front().answer != Awaited::Answer::None) {
    Awaited a = std::move(awaited_.front());
    awaited_.erase(awaited_.begin());
    const bool yes = a.answer == Awaited::Answer::Yes;
    if (a.kind == Awaited::Kind::DirectoryCheck) {
      if (yes) forgetListed();
      continue;
    }
    if (!yes) {
      // Never listed: whatever follows it in the lists follows a hole.
      mark_listed_ = true;
      delOld(a.form);
      continue;
    }
    if (mark_listed_ && listed_any_) a.seg.discontinuity = true;
    mark_listed_ = false;
    listed_any_ = true;
    a.seg.sequence = next_sequence_++;
    list(a.form, a.seg);
  }
  --depth_;
}

void HlsMaker::forgetListed() {
  // The files went with the directory: the marked entries leave the window as they would.
  for (const hlsSegment& seg : live_list_)
    if (seg.discontinuity) ++discontinuity_seq_;
  live_list_.clear();
  retired_.clear();  // nothing left to delete
  on_disk_ = Listing();
  const size_t vod_entries = vod_list_.size();
  vod_list_.clear();
  mark_listed_ = true;
  onListsGone(vod_entries);
}

int64_t HlsMaker::oldestLiveNamed() const {
  int64_t oldest = live_list_.empty() ? -1 : live_list_.front().number;
  auto older = [&oldest](int64_t n) {
    if (n >= 0 && (oldest < 0 || n < oldest)) oldest = n;
  };
  older(on_disk_.first);
  for (const Listing& l : listings_) older(l.first);
  return oldest;
}

void HlsMaker::list(Form form, const hlsSegment& seg) {
  // A live list's target never goes down: a player keeps the one it read first.
  target_ = std::max(target_, targetSeconds(seg.duration));
  live_list_.push_back(seg);
  delOld(form);
  if (form == Form::Ts)
    makeLiveTsPlayList(false);
  else
    makeLiveMp4PlayList(false);
  if (!vod_) return;
  vod_list_.push_back(seg);
  if (form == Form::Ts)
    makeVodTsPlayList(std::string());
  else
    makeVodMp4PlayList(std::string());
  const int64_t period = rules_.backup_period_ms >= 0 ? rules_.backup_period_ms
                                                      : int64_t(RTMPConfig::mVodDuration) * 60000;
  if (backup_period_over(backup_mark_, clock_(), period)) {
    if (form == Form::Ts)
      onWriteTsBackup();
    else
      onWriteMp4Backup();
  }
}

void HlsMaker::delOld(Form form) {
  while (live_list_.size() > size_t(window_) &&
         (!rules_.cover_targets || live_list_.size() > size_t(window_) + kLiveExtraListed ||
          covers_without_front(live_list_))) {
    if (live_list_.front().discontinuity) ++discontinuity_seq_;
    if (!vod_) {
      // A player may have fetched the last playlist on disk that named this file just before
      // the next one replaces it and play through all of it before it asks again: the file
      // stays until a playlist not naming it is on disk, and then for that length plus one
      // target duration.
      Retired r{live_list_.front().number};
      if (on_disk_.first >= 0 && r.number >= on_disk_.first && r.number <= on_disk_.last)
        r.named_span = on_disk_.span;
      // A form that writes no live playlist has none to wait for.
      if (form == Form::Mp4 && !rules_.live_mp4_playlist) {
        r.released = true;
        r.listed_at = clock_();
      }
      retired_.push_back(r);
    }
    live_list_.erase(live_list_.begin());
  }
  if (vod_) return;  // VOD segment files go through the backups' recycler only
  // By count, file n may go once the counter reaches n + S + L, S the entries listed now (the
  // configured count or more) and L the cache (below 2 counts as 2, so that no listed file goes).
  const int64_t cache =
      rules_.live_cache >= 0 ? rules_.live_cache : int64_t(RTMPConfig::mHlsLiveCache);
  const int64_t listed = std::max<int64_t>(window_, int64_t(live_list_.size()));
  const int64_t last = counter_ - listed - std::max<int64_t>(cache, 2);
  const int64_t now = clock_();
  while (!retired_.empty() && retired_.front().number <= last) {
    const Retired& oldest = retired_.front();
    // A playlist naming it may still be the one on disk (its successors could not be written).
    if (!oldest.released) break;
    // A wall clock set back by more than the wait would keep the file for ever.
    if (now < oldest.not_before && now >= oldest.listed_at) break;
    if (form == Form::Ts)
      onDelTs(int(oldest.number));
    else
      onDelMp4(int(oldest.number));
    retired_.erase(retired_.begin());
  }
}

void HlsMaker::noteLiveListed(size_t count) {
  int64_t span = 0;
  for (size_t i = 0; i < count && i < live_list_.size(); ++i) span += live_list_[i].duration;
  Listing l;
  if (count > 0 && !live_list_.empty()) {
    l.first = live_list_.front().number;
    l.last = live_list_[std::min(count, live_list_.size()) - 1].number;
  }
  // One target duration as the playlist states it (never less than its longest entry).
  l.span =
      span +
      std::max(longest_whole_seconds(live_list_, count), targetFor(live_list_, target_)) * 1000;
  listings_.push_back(l);
}

void HlsMaker::livePlaylistWritten(bool ok) {
  if (listings_.empty()) return;
  const Listing l = listings_.front();
  listings_.erase(listings_.begin());
  if (!ok) return;
  on_disk_ = l;
  const int64_t now = clock_();
  for (Retired& r : retired_) {
    if (r.released) continue;
    if (r.number >= l.first && r.number <= l.last) {
      r.named_span = l.span;
    } else if (r.number < l.first) {
      r.released = true;
      r.listed_at = now;
      r.not_before = r.named_span > 0 ? now + r.named_span : 0;
    }
  }
}

inline hlsSegment HlsMaker::takeOpenSegment(int64_t end_ms) {
  hlsSegment seg;
  seg.key = true;
  seg.duration = end_ms > last_cut_ ? end_ms - last_cut_ : 0;
  seg.name = current_name_;
  seg.number = current_number_;
  seg.discontinuity = current_break_;
  seg.lead = open_lead_;
  open_lead_ = 0;
  current_break_ = false;
  current_name_.clear();
  return seg;
}

bool HlsMaker::closeOpenSegment() {
  if (current_name_.empty()) return false;
  const hlsSegment seg = takeOpenSegment(last_ms_);
  if (vod_) vod_list_.push_back(seg);
  return true;
}

bool HlsMaker::endTs(int64_t end_ms) {
  Turn turn(*this);
  if (current_name_.empty()) return false;
  const hlsSegment seg = takeOpenSegment(end_ms > last_cut_ ? end_ms : last_ms_);
  await(Form::Ts, seg);
  onCloseTs();
  return true;
}

bool HlsMaker::dropOpenSegment() {
  Turn turn(*this);
  // Marked even with none open: the frames missing still lie between what was listed and what
  // comes next.
  break_pending_ = true;
  if (current_name_.empty()) return false;
  onDropTs();
  takeOpenSegment(last_ms_);
  return true;
}

void HlsMaker::endLive(bool mp4) {
  Turn turn(*this);
  if (mp4)
    makeLiveMp4PlayList(true);
  else
    makeLiveTsPlayList(true);
}

std::string HlsMaker::liveText(bool mp4, bool end, const std::string& stream,
                               const std::vector<hlsSegment>& list, int64_t discontinuity_seq,
                               int64_t target) {
  // The live list holds exactly what is listed (delOld trims it).
  const size_t count = list.size();
  target = targetFor(list, target);
  std::string t = head(mp4 ? 7 : 3, !mp4, false, target, media_sequence(list));
  if (discontinuity_seq > 0)
    t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_seq) + "\n";
  // Segments are named relative to the playlist, the name as a URL path: a name with '%', blanks
  // or UTF-8 is asked for as the HTTP side decodes it.
  const std::string dir = HTTPUtils::encode_path(stream) + "/";
  if (mp4)
    t += "#EXT-X-MAP:URI=\"" + dir + "init.mp4\"\n";
  else
    t += start_line(list, target);
  for (size_t i = 0; i < count; ++i)
    t += entry_lines(list[i]) + extinf(list[i].duration) + dir + list[i].name + "\n";
  if (end) t += "#EXT-X-ENDLIST\n";
  return t;
}

std::vector<hlsSegment> HlsMaker::liveOnDisk(const std::vector<hlsSegment>& list,
                                             const OnDisk& there, int64_t& discontinuity_seq) {
  size_t from = list.size();
  while (from > 0 && there(list[from - 1])) --from;
  for (size_t i = 0; i < from; ++i)
    if (list[i].discontinuity) ++discontinuity_seq;
  return std::vector<hlsSegment>(list.begin() + std::ptrdiff_t(from), list.end());
}

std::vector<hlsSegment> HlsMaker::vodOnDisk(const std::vector<hlsSegment>& list,
                                            const OnDisk& there) {
  std::vector<hlsSegment> kept;
  bool gap = false;
  for (const hlsSegment& seg : list) {
    if (!there(seg)) {
      gap = true;
      continue;
    }
    kept.push_back(seg);
    // A list that begins with a hole begins a recording: nothing is there to break from.
    if (gap && kept.size() > 1) kept.back().discontinuity = true;
    gap = false;
  }
  return kept;
}

std::string HlsMaker::vodText(bool mp4, const std::string& stream, bool map_in_backup,
                              const std::vector<hlsSegment>& list, const std::string& name) {
  std::string t = head(mp4 ? 7 : 3, true, true, targetFor(list, 0), media_sequence(list));
  const std::string dir = name.empty() ? stream + "/" : stream + "/" + name + "/";
  if (mp4) {
    if (map_in_backup)
      t += "#EXT-X-MAP:URI=\"" + HTTPUtils::encode_url(dir + "init.mp4") + "\"\n";
    else
      t += "#EXT-X-MAP:URI=\"" + HTTPUtils::encode_url(stream + "/init.mp4") + "\"\n";
  }
  for (const hlsSegment& s : list)
    t += entry_lines(s) + extinf(s.duration) + HTTPUtils::encode_url(dir + s.name) + "\n";
  t += "#EXT-X-ENDLIST\n";
  return t;
}

// The live playlist is written from the first closed segment on: a player that comes early
// starts at once instead of finding nothing until the window has filled.
void HlsMaker::makeLiveTsPlayList(bool end) {
  if (live_list_.empty()) return;
  // Noted first: the store may answer at once.
  noteLiveListed(live_list_.size());
  composing_ = Composing{false, end};
  onWriteHlsLive(liveTsText(end));
}

void HlsMaker::makeVodTsPlayList(const std::string& name) {
  composing_ = Composing{false, false};
  onWriteHlsVod(vodTsText(vod_list_, name), name);
}

void HlsMaker::makeLiveMp4PlayList(bool end) {
  if (!rules_.live_mp4_playlist || live_list_.empty()) return;
  noteLiveListed(live_list_.size());
  composing_ = Composing{true, end};
  onWriteHlsLive(liveMp4Text(end));
}

void HlsMaker::makeVodMp4PlayList(const std::string& name) {
  composing_ = Composing{true, false};
  onWriteHlsVod(vodMp4Text(vod_list_, name), name);
}
