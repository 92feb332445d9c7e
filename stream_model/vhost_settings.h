#pragma once
// Stream identities under the settings' virtual hosts, and the `vhosts` entries (virtual host or
// stream URL) that apply to a stream. The identity rule itself is stream_model/stream_identity.h; this
// only supplies the configured names to it.
#include <string>
#include <vector>

#include "config/rtmp_config.h"
#include "stream_model/stream_identity.h"

// The names of the configured virtual hosts (the `vhost` entries, not the `url` ones).
std::vector<std::string> configured_vhosts();

// make_stream_identity and stream_identity_from_url under the configured virtual hosts.
IdentityError stream_identity(const std::string& authority, const std::string& path,
                              StreamIdentity& out);
IdentityError stream_identity_of_url(const std::string& url, StreamIdentity& out);

// "vod" is no application of its own: a client that names it (to publish, to play, or in an HTTP
// path) names the live application's stream of that name, and a publisher there only adds the
// recordings. Turns `app` into the application streams are keyed under; true when it named "vod".
bool fold_vod_app(std::string& app);

// The `vhost` entry of the stream's virtual host, and the `url` entry that names the stream (in
// any spelling of its host); null when there is none.
const RTMP_vhost* vhost_entry_of(const StreamIdentity& id);
const RTMP_vhost* url_entry_of(const StreamIdentity& id);
