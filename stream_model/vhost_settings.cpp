/*
 * Answers stream identities and settings lookups from RTMPConfig::mForwardUrl, whose entries are
 * either virtual hosts or stream URLs (is_url). configured_vhosts gathers the virtual-host names
 * for the identity rule, and both lookups scan the same map, returning the first matching entry.
 */
#include "stream_model/vhost_settings.h"

std::vector<std::string> configured_vhosts() {
  std::vector<std::string> out;
  for (const auto& kv : RTMPConfig::mForwardUrl)
    if (!kv.second.is_url) out.push_back(kv.second.name);
  return out;
}

IdentityError stream_identity(const std::string& authority, const std::string& path,
                              StreamIdentity& out) {
  return make_stream_identity(authority, path, configured_vhosts(), out);
}

IdentityError stream_identity_of_url(const std::string& url, StreamIdentity& out) {
  return stream_identity_from_url(url, configured_vhosts(), out);
}

bool fold_vod_app(std::string& app) {
  if (app != RTMPConfig::mAppVod) return false;
  app = RTMPConfig::mAppLive;
  return true;
}

const RTMP_vhost* vhost_entry_of(const StreamIdentity& id) {
  for (const auto& kv : RTMPConfig::mForwardUrl) {
    if (kv.second.is_url) continue;
    std::string host;
    // Names are compared after normalise_host, so any spelling of a host matches; names that fail
    // to normalise are skipped.
    if (normalise_host(kv.second.name, host) && host == id.vhost) return &kv.second;
  }
  return nullptr;
}

const RTMP_vhost* url_entry_of(const StreamIdentity& id) {
  // Built once, not per entry.
  const std::vector<std::string> vhosts = configured_vhosts();
  for (const auto& kv : RTMPConfig::mForwardUrl) {
    if (!kv.second.is_url) continue;
    StreamIdentity named;
    // Each URL entry is parsed under the same hosts and compared as a whole identity; unparseable
    // entries never match.
    if (stream_identity_from_url(kv.second.name, vhosts, named) == IdentityError::None &&
        named == id)
      return &kv.second;
  }
  return nullptr;
}
