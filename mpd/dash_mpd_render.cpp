// The manifest text of an MPD writer handle. The layout (line breaks, indents, attribute order) is
// fixed: players do not care, but the files are compared byte for byte by our tests and by people
// diffing a stream's manifests over time.
#include <cinttypes>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>

#include "mpd/dash_mpd.h"

namespace {

void appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof line) {
    out.append(line, static_cast<size_t>(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  va_start(ap, fmt);
  vsnprintf(&out[at], static_cast<size_t>(n) + 1, fmt, ap);
  va_end(ap);
  out.resize(at + static_cast<size_t>(n));
}

// Stream names and backup names end up inside attribute values.
void append_escaped(std::string& out, const char* text) {
  for (const char* p = text; *p; ++p) {
    switch (*p) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += *p;
    }
  }
}

void append_utc(std::string& out, time_t t) {
  struct tm tm;
  char text[32];
  if (!gmtime_r(&t, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    text[0] = 0;
  out += text;
}

// The same with milliseconds, when there are any.
void append_utc_ms(std::string& out, int64_t ms) {
  const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int64_t rest = ms - seconds * 1000;
  append_utc(out, static_cast<time_t>(seconds));
  if (rest == 0 || out.empty() || out.back() != 'Z') return;
  out.pop_back();
  appendf(out, ".%03dZ", static_cast<int>(rest));
}

// A duration in seconds with milliseconds where they matter ("PT4S", "PT10.5S").
void append_seconds(std::string& out, int64_t ms) {
  if (ms < 0) ms = 0;
  if (ms % 1000 == 0)
    appendf(out, "PT%" PRId64 "S", ms / 1000);
  else
    appendf(out, "PT%" PRId64 ".%03dS", ms / 1000, static_cast<int>(ms % 1000));
}

// The entries of a set that the rendering lists: [first, end) of its timeline.
struct Listing {
  size_t first = 0;
  size_t end = 0;
};

Listing listing(const dash_mpd_t* mpd, const dash_adaptation_t& s, bool named) {
  Listing l;
  l.end = s.timeline.size();
  if (named)
    l.first = s.listed < l.end ? static_cast<size_t>(s.listed) : l.end;
  else if (mpd->kind == kDashKindDynamic && l.end > kDashTimelineWindow)
    l.first = l.end - kDashTimelineWindow;
  return l;
}

bool rendered(const dash_adaptation_t& s) {
  return s.object == MOV_OBJECT_H264 || s.object == MOV_OBJECT_AAC;
}

// Calls visit(start, end) for each rendered set that lists anything: the start of its first
// listed entry and the end of its last.
template <typename Visit>
void each_listed_span(const dash_mpd_t* mpd, bool named, Visit visit) {
  for (int i = 0; i < mpd->count; ++i) {
    const dash_adaptation_t& s = mpd->sets[i];
    if (!rendered(s)) continue;
    Listing l = listing(mpd, s, named);
    if (l.first == l.end) continue;
    const dash_timeline_entry_t& last = s.timeline[l.end - 1];
    visit(s.timeline[l.first].start, last.start + last.duration);
  }
}

// The time of the last listed media on the period's timeline: named manifests start their
// presentation at their first entry (presentationTimeOffset), the others at 0.
int64_t presentation_duration(const dash_mpd_t* mpd, bool named) {
  int64_t longest = 0;
  each_listed_span(mpd, named, [&](int64_t start, int64_t end) {
    longest = std::max(longest, end - (named ? start : 0));
  });
  return longest;
}

// Milliseconds the live manifest lists: from the latest first listed start of any set to the end
// of the newest entry, so every time inside the depth has a listed segment in every set.
int64_t listed_depth(const dash_mpd_t* mpd) {
  int64_t first = INT64_MIN, end = INT64_MIN;
  each_listed_span(mpd, false, [&](int64_t set_start, int64_t set_end) {
    first = std::max(first, set_start);
    end = std::max(end, set_end);
  });
  return first == INT64_MIN || end < first ? 0 : end - first;
}

void append_set(std::string& out, const dash_mpd_t* mpd, const dash_adaptation_t& s,
                const char* name) {
  bool video = s.object == MOV_OBJECT_H264;
  const char* suffix = video ? ".m4v" : ".m4a";
  if (video) {
    appendf(out,
            "    <AdaptationSet contentType=\"video\" segmentAlignment=\"true\" "
            "bitstreamSwitching=\"true\">\n"
            "      <Representation id=\"H264\" mimeType=\"video/mp4\" codecs=\"avc1.%02x%02x%02x\" "
            "width=\"%d\" height=\"%d\"",
            s.profile, s.compatibility, s.level, s.width, s.height);
    // Stated only once known: a wrong rate makes players pace the video wrongly.
    const int rate = dash_mpd_frame_rate(s);
    if (rate > 0) appendf(out, " frameRate=\"%d\"", rate);
    appendf(out, " startWithSAP=\"1\" bandwidth=\"%d\">\n", s.bandwidth);
  } else {
    appendf(out,
            "    <AdaptationSet contentType=\"audio\" segmentAlignment=\"true\" "
            "bitstreamSwitching=\"true\">\n"
            "      <Representation id=\"AAC\" mimeType=\"audio/mp4\" codecs=\"mp4a.40.%u\" "
            "audioSamplingRate=\"%d\" startWithSAP=\"1\" bandwidth=\"%d\">\n"
            "\t\t <AudioChannelConfiguration "
            "schemeIdUri=\"urn:mpeg:dash:23003:3:audio_channel_configuration:2011\" "
            "value=\"%d\"/>\n",
            s.audio_object_type, s.sample_rate, s.bandwidth, s.channels);
  }
  Listing l = listing(mpd, s, name != nullptr);
  out += "        <SegmentTemplate timescale=\"1000\" ";
  if (name)
    appendf(out, "presentationTimeOffset=\"%" PRId64 "\"",
            l.first < l.end ? s.timeline[l.first].start : 0);
  out += " media=\"";
  append_escaped(out, s.prefix.c_str());
  if (name) {
    append_escaped(out, name);
    out += '/';
  }
  appendf(out, "$Time$%s\" initialization=\"", suffix);
  append_escaped(out, s.prefix.c_str());
  append_escaped(out, name ? name : "init");
  appendf(out, "%s\">\n          <SegmentTimeline>\n", suffix);
  for (size_t i = l.first; i < l.end; ++i) {
    const dash_timeline_entry_t& e = s.timeline[i];
    int64_t d = e.duration < 0                     ? 0
                : e.duration > int64_t(UINT32_MAX) ? int64_t(UINT32_MAX)
                                                   : e.duration;
    appendf(out, "             <S t=\"%" PRId64 "\" d=\"%u\"/>\n", e.start,
            static_cast<unsigned>(d));
  }
  out +=
      "          </SegmentTimeline>\n"
      "        </SegmentTemplate>\n"
      "      </Representation>\n"
      "    </AdaptationSet>\n";
}

}  // namespace

std::string dash_iso8601_duration(int64_t ms) {
  std::string out = "P";
  if (ms < 0) ms = 0;
  if (ms >= 86400000) {
    appendf(out, "%" PRId64 "D", ms / 86400000);
    ms %= 86400000;
  }
  out += 'T';
  if (ms >= 3600000) {
    appendf(out, "%" PRId64 "H%" PRId64 "M", ms / 3600000, ms % 3600000 / 60000);
    ms %= 60000;
  } else if (ms >= 60000) {
    appendf(out, "%" PRId64 "M", ms / 60000);
    ms %= 60000;
  }
  appendf(out, "%" PRId64 "S", (ms + 999) / 1000);
  return out;
}

void dash_mpd_render(const dash_mpd_t* mpd, const char* name, time_t now, std::string& out) {
  out.clear();
  if (!mpd) return;
  // Segment seconds: the update period and the minimum buffer follow the longest segment.
  unsigned d = mpd->max_segment_duration < 2000
                   ? 1
                   : static_cast<unsigned>(mpd->max_segment_duration / 1000 > UINT_MAX / 8
                                               ? UINT_MAX / 8
                                               : mpd->max_segment_duration / 1000);
  // GStreamer's type detection of a manifest read over HTTP (playbin, uridecodebin) sees a DASH
  // manifest only when the root element starts its line, carries its first attribute there, and
  // its whole start tag ends within the first 512 bytes; otherwise playbin takes the manifest for
  // plain XML that nothing plays. The start tag therefore holds only what players read (no
  // schema-instance namespace or schema location), which leaves room for long durations.
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\"\n";
  if (mpd->kind == kDashKindDynamic) {
    // Segment milliseconds: the update period follows the longest segment; the time-shift buffer
    // is what the manifest lists. A player keeps the presentation delay behind the live edge, and
    // that delay has to hold the segment being written (it is listed only when the next key frame
    // cuts it), the update period (a player that read the manifest just before that cut learns of
    // the segment one period later) and the segment's own fetch (as long as it plays, over a link
    // that carries the stream's rate). Without the fetch, dash.js reading just before each cut had
    // its next segment in hand 0.1 to 0.4 s before the playhead reached it, and ran dry whenever
    // a busy machine was that late.
    // Never below the shortest segment the writer cuts: a player asked to reload faster than a
    // segment lasts only loads the server.
    const int64_t longest = std::max(mpd->max_segment_duration,
                                     mpd->min_segment_ms > 0 ? mpd->min_segment_ms : int64_t(1000));
    const int64_t update = longest;
    out += "    type=\"dynamic\"\n    minimumUpdatePeriod=\"";
    append_seconds(out, update);
    out += "\"\n    timeShiftBufferDepth=\"";
    append_seconds(out, listed_depth(mpd));
    out += "\"\n    availabilityStartTime=\"";
    if (mpd->anchor_ms != INT64_MIN)
      append_utc_ms(out, mpd->anchor_ms);
    else
      append_utc(out, mpd->created);
    out += "\"\n    suggestedPresentationDelay=\"";
    append_seconds(out, longest + update + longest);
    out += "\"\n    minBufferTime=\"";
    append_seconds(out, longest);
    out += "\"\n    publishTime=\"";
    append_utc(out, now);
    out += "\"\n    profiles=\"urn:mpeg:dash:profile:isoff-live:2011\">\n";
  } else {
    out += "    type=\"static\"\n    mediaPresentationDuration=\"";
    out += dash_iso8601_duration(presentation_duration(mpd, name != nullptr));
    appendf(out,
            "\"\n    minBufferTime=\"PT%uS\"\n"
            "    profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n",
            d);
  }
  // A live manifest's Period is named after its availabilityStartTime: a later session of the
  // stream, whose timeline begins elsewhere, is another Period at the same URL, and a player that
  // kept the earlier manifest never sees the start time of a Period it knows move.
  if (mpd->kind == kDashKindDynamic && mpd->anchor_ms != INT64_MIN)
    appendf(out, "  <Period start=\"PT0S\" id=\"%" PRId64 "\">\n", mpd->anchor_ms);
  else
    out += "  <Period start=\"PT0S\" id=\"dash\">\n";
  for (int i = 0; i < mpd->count; ++i)
    if (rendered(mpd->sets[i])) append_set(out, mpd, mpd->sets[i], name);
  out += "  </Period>\n</MPD>\n";
}
