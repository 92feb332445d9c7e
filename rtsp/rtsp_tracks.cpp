/*
 * Resolves a SETUP URL to a track and picks a TCP subscriber's interleaved channel pair among the
 * same session's other tracks, with channel_taken as the shared test of whether a pair collides.
 */
#include "rtsp/rtsp_tracks.h"

namespace {

// A TCP subscription on channel c holds c and c + 1, so the pair ch, ch + 1 collides when c is ch,
// ch - 1 or ch + 1: with a subscription on 2, asking 1, 2 or 3 is taken and 4 is free. The track
// being set up is skipped, so a repeated SETUP can keep its own pair.
bool channel_taken(const std::vector<rtsp_track>& tracks, const RTSPMember* session, size_t except,
                   int ch) {
  for (size_t i = 0; i < tracks.size(); ++i) {
    if (i == except) continue;
    for (const rtsp_rtp& sub : tracks[i].subs)
      if (sub.session == session && sub.tcp() &&
          (sub.data.channel == ch || sub.data.channel + 1 == ch || sub.data.channel == ch + 1))
        return true;
  }
  return false;
}

}  // namespace

int match_track(const std::vector<rtsp_track>& tracks, const std::string& url) {
  // Exact: the control is the URL's last segment (relative control) or the URL itself.
  const size_t slash = url.rfind('/');
  const std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
  for (size_t i = 0; i < tracks.size(); ++i) {
    const std::string& c = tracks[i].control;
    if (c.empty()) continue;
    if (c == last || c == url) return static_cast<int>(i);
    // Catches a control that holds "/" itself, such as "a/b", in a URL ending in "/a/b"; a control
    // shorter than the URL keeps the index of the character before it in range.
    if (c.size() < url.size() && url.compare(url.size() - c.size(), c.size(), c) == 0 &&
        url[url.size() - c.size() - 1] == '/')
      return static_cast<int>(i);
  }
  // Otherwise the longest control found inside the URL, so "trackID=10" is not taken for
  // "trackID=1".
  int best = -1;
  size_t best_len = 0;
  for (size_t i = 0; i < tracks.size(); ++i) {
    const std::string& c = tracks[i].control;
    if (!c.empty() && c.size() > best_len && url.find(c) != std::string::npos) {
      best = static_cast<int>(i);
      best_len = c.size();
    }
  }
  return best;
}

int pick_channel(const std::vector<rtsp_track>& tracks, const RTSPMember* session, size_t track,
                 const rtsp_transport& t) {
  // Only below 255, so the RTCP channel rtp + 1 still fits in a byte.
  if (t.interleaved_ok && t.rtp_channel < 255 &&
      !channel_taken(tracks, session, track, t.rtp_channel))
    return t.rtp_channel;
  for (int ch = 0; ch < 255; ch += 2)
    if (!channel_taken(tracks, session, track, ch)) return ch;
  return -1;
}
