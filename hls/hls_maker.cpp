#include "hls/hls_maker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "http/packager_backups.h"
#include "runtime/http_utils.h"
#include "runtime/file_utils.h"
#include "runtime/rtmp_config.h"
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

// Whole seconds, rounded up, of the longest listed entry; 0 for none.
int64_t target_duration(const std::deque<hlsSegment>& list, size_t count) {
  int64_t longest = 0;
  for (size_t i = 0; i < count && i < list.size(); ++i)
    longest = std::max(longest, list[i].duration);
  return (longest + 999) / 1000;
}

// The number of the first listed file: its name without the three-character suffix, read as a
// leading decimal number; -1 when no name is long enough.
int64_t media_sequence(const std::deque<hlsSegment>& list, size_t count) {
  for (size_t i = 0; i < count && i < list.size(); ++i) {
    const std::string& name = list[i].name;
    if (name.size() > 2) return std::strtoll(name.substr(0, name.size() - 3).c_str(), nullptr, 10);
  }
  return -1;
}

// Whether the live list still covers enough time without its first entry.
bool covers_without_front(const std::deque<hlsSegment>& list) {
  int64_t span = 0;
  int64_t longest = 0;
  for (size_t i = 1; i < list.size(); ++i) {
    span += list[i].duration;
    longest = std::max(longest, list[i].duration);
  }
  return span >= kLiveTargetsListed * ((longest + 999) / 1000) * 1000;
}

// A player joining a live list holds itself three target durations behind its end; on a list
// shorter than that (a young stream) it starts at the first entry's beginning, which it takes to
// be the entry's earliest decode time. On a B-frame stream nothing is presented there yet: the
// first picture comes its composition offset later, and the player (hls.js) finds its playhead
// stuck in front of the media and seeks over the hole, reporting it. Such a list names where
// the first entry's presentation really begins; a longer list needs no start, and the players
// that ignore the tag start at the entry as before.
std::string young_start(const std::deque<hlsSegment>& list) {
  if (list.empty() || list.front().lead <= 0) return std::string();
  int64_t span = 0;
  for (const hlsSegment& seg : list) span += seg.duration;
  if (span >= kLiveTargetsListed * target_duration(list, list.size()) * 1000) return std::string();
  char text[80];
  std::snprintf(text, sizeof text, "#EXT-X-START:TIME-OFFSET=%lld.%03lld,PRECISE=YES\n",
                (long long)(list.front().lead / 1000), (long long)(list.front().lead % 1000));
  return text;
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
  addNewTs(ms, key);
  onWriteTs(static_cast<const char*>(data), int(length));
}

void HlsMaker::markDiscontinuity() { break_pending_ = true; }

void HlsMaker::addNewTs(long ms, bool key) {
  // With no segment open (the stream's start, or a file that could not be created) the first key
  // packet opens one: nothing before it can start a segment, and nothing after it is lost.
  const bool due = key && (cutDue(ms) || break_pending_);
  followClock(ms);
  if (!due) return;
  cut(Form::Ts, ms, int64_t(ms) - last_cut_, key);
}

void HlsMaker::m4s_data(const void* data, unsigned length, long duration, bool key) {
  // The bytes reach the file before any playlist names it.
  const std::string name = openMp4();
  onWriteMp4(static_cast<const char*>(data), int(length));
  if (name.empty()) return;
  hlsSegment seg{key, int64_t(duration), name};
  // The writer closed the segment before the break: this one is the first after it.
  seg.discontinuity = break_pending_ && !live_list_.empty();
  break_pending_ = false;
  list(Form::Mp4, seg);
}

inline std::string HlsMaker::openMp4() {
  const int number = int(counter_);
  ++counter_;
  current_name_.clear();  // a whole segment per call: none stays open
  return onOpenMp4(number);
}

void HlsMaker::cut(Form form, int64_t ms, int64_t duration, bool key) {
  last_cut_ = ms;
  const int number = int(counter_);
  std::string name = form == Form::Ts ? onOpenTs(number) : onOpenMp4(number);
  ++counter_;
  const bool closed = !current_name_.empty();
  hlsSegment seg;
  seg.key = key;
  seg.duration = duration;
  seg.name = current_name_;
  seg.discontinuity = current_break_;
  seg.lead = open_lead_;
  open_lead_ = 0;
  current_name_ = std::move(name);
  // Only a segment that follows another one is a break; the stream's first is just its start.
  current_break_ = break_pending_ && (closed || !live_list_.empty());
  break_pending_ = false;
  if (closed && !segmentLost(seg.name))
    list(form, seg);
  else
    delOld(form);
}

void HlsMaker::list(Form form, const hlsSegment& seg) {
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
  const int64_t period = rules_.backup_period_ms >= 0
                             ? rules_.backup_period_ms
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
      // A player may have fetched the last playlist that named this file just before the next
      // one replaces it, now, and play through all of it before it asks again: the file stays
      // until that playlist's length plus one target duration has passed from now.
      const int64_t number = std::strtoll(live_list_.front().name.c_str(), nullptr, 10);
      const int64_t now = clock_();
      retired_.push_back(Retired{number, now, listed_ ? now + listed_span_ : 0});
    }
    live_list_.pop_front();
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
    // A wall clock set back by more than the wait would keep the file for ever.
    if (now < oldest.not_before && now >= oldest.listed_at) break;
    if (form == Form::Ts)
      onDelTs(int(oldest.number));
    else
      onDelMp4(int(oldest.number));
    retired_.pop_front();
  }
}

void HlsMaker::noteLiveListed(size_t count) {
  int64_t span = 0;
  for (size_t i = 0; i < count && i < live_list_.size(); ++i) span += live_list_[i].duration;
  listed_ = true;
  listed_span_ = span + target_duration(live_list_, count) * 1000;
}

inline hlsSegment HlsMaker::takeOpenSegment(int64_t end_ms) {
  hlsSegment seg;
  seg.key = true;
  seg.duration = end_ms > last_cut_ ? end_ms - last_cut_ : 0;
  seg.name = current_name_;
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
  if (current_name_.empty()) return false;
  onCloseTs();
  const hlsSegment seg = takeOpenSegment(end_ms > last_cut_ ? end_ms : last_ms_);
  if (!segmentLost(seg.name))
    list(Form::Ts, seg);
  else
    delOld(Form::Ts);
  return true;
}

bool HlsMaker::dropOpenSegment() {
  // Marked even with none open: the frames missing still lie between what was listed and what
  // comes next.
  break_pending_ = true;
  if (current_name_.empty()) return false;
  onDropTs();
  takeOpenSegment(last_ms_);
  return true;
}

void HlsMaker::endLive(bool mp4) {
  if (mp4)
    makeLiveMp4PlayList(true);
  else
    makeLiveTsPlayList(true);
}

std::string HlsMaker::liveTsText(bool end) const {
  // The live list holds exactly what is listed (delOld trims it).
  const size_t count = live_list_.size();
  std::string t =
      head(3, true, false, target_duration(live_list_, count), media_sequence(live_list_, count));
  if (discontinuity_seq_ > 0)
    t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_seq_) + "\n";
  t += young_start(live_list_);
  // Segments are named relative to the playlist, the name as a URL path: a name with '%', blanks
  // or UTF-8 is asked for as the HTTP side decodes it.
  const std::string dir = HTTPUtils::encode_path(stream_name_) + "/";
  for (size_t i = 0; i < count; ++i)
    t += entry_lines(live_list_[i]) + extinf(live_list_[i].duration) + dir + live_list_[i].name +
         "\n";
  if (end) t += "#EXT-X-ENDLIST\n";
  return t;
}

std::string HlsMaker::liveMp4Text(bool end) const {
  // The live list holds exactly what is listed (delOld trims it).
  const size_t count = live_list_.size();
  std::string t =
      head(7, false, false, target_duration(live_list_, count), media_sequence(live_list_, count));
  if (discontinuity_seq_ > 0)
    t += "#EXT-X-DISCONTINUITY-SEQUENCE:" + std::to_string(discontinuity_seq_) + "\n";
  const std::string dir = HTTPUtils::encode_path(stream_name_) + "/";
  t += "#EXT-X-MAP:URI=\"" + dir + "init.mp4\"\n";
  for (size_t i = 0; i < count; ++i)
    t += entry_lines(live_list_[i]) + extinf(live_list_[i].duration) + dir + live_list_[i].name +
         "\n";
  if (end) t += "#EXT-X-ENDLIST\n";
  return t;
}

std::string HlsMaker::vodText(bool mp4, const std::string& stream, bool map_in_backup,
                              const std::deque<hlsSegment>& list, const std::string& name) {
  std::string t = head(mp4 ? 7 : 3, true, true, target_duration(list, list.size()),
                       media_sequence(list, list.size()));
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
  onWriteHlsLive(liveTsText(end));
  noteLiveListed(live_list_.size());
}

void HlsMaker::makeVodTsPlayList(const std::string& name) {
  onWriteHlsVod(vodTsText(vod_list_, name), name);
}

void HlsMaker::makeLiveMp4PlayList(bool end) {
  if (!rules_.live_mp4_playlist || live_list_.empty()) return;
  onWriteHlsLive(liveMp4Text(end));
  noteLiveListed(live_list_.size());
}

void HlsMaker::makeVodMp4PlayList(const std::string& name) {
  onWriteHlsVod(vodMp4Text(vod_list_, name), name);
}
