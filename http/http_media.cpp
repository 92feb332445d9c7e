// HTTPSession: the HLS and DASH files below the media root. Live segments and initialisation
// segments are streamed from their files; recorded segments from the dated backup box through its
// ".info" index; playlists and manifests are read and answered by the packaging worker, the
// coroutine that also writes them.
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "stream_model/http_utils.h"
#include "http/http_manager.h"
#include "http/http_package.h"
#include "http/http_session.h"
#include "storage/recording_index.h"
#include "runtime/diag.h"
#include "storage/file_utils.h"
#include "runtime/result_code.h"
#include "config/rtmp_config.h"

namespace {

// A backup index lists a few thousand segments at most; a bigger one is not ours.
constexpr size_t kMaxIndexBytes = 4 * 1024 * 1024;
// The same for a playlist or manifest (a day's VOD playlist is well below it).
constexpr size_t kMaxPlaylistBytes = 16 * 1024 * 1024;
// The piece read per call when the configured one is unusable.
constexpr uint32_t kDefaultChunk = 8192;
constexpr uint32_t kMaxChunk = 524287;

// Reads a whole file of at most limit bytes straight into out (no buffer on the coroutine's small
// stack); false when it cannot be read or is larger.
bool read_bounded(FILE* f, size_t limit, std::string& out) {
  struct stat st;
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit)
    return false;
  try {
    out.resize(static_cast<size_t>(st.st_size));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const size_t got = out.empty() ? 0 : fread(&out[0], 1, out.size(), f);
  out.resize(got);
  return !ferror(f);
}

}  // namespace

FILE* HTTPSession::open_regular(const std::string& path, uint64_t* size) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  FILE* f = fopen(path.c_str(), "rb");
  if (f == nullptr) return nullptr;
  // The size of the file we opened, not of whatever the name points at by now.
  if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) {
    fclose(f);
    return nullptr;
  }
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return f;
}

void HTTPSession::close_file() {
  if (file_ != nullptr) fclose(file_);
  file_ = nullptr;
}

void HTTPSession::begin_file_reply() {
  type_ = HTTP_FILE;
  mpd_pending_ = false;
  m3u8_pending_ = false;
  offset_ = 0;
  remaining_ = 0;
  close_file();
}

FILE* HTTPSession::open_or_404(const std::string& path, uint64_t* size, const char* failure) {
  FILE* f = open_regular(path, size);
  if (f == nullptr) {
    send_failed("404", "Not Found");
    diag("income_hls(%p:%s) ---- %s %s!", (void*)this, host_.c_str(), path.c_str(), failure);
  }
  return f;
}

int HTTPSession::income_hls(std::string& key, CHttpPackage& request) {
  begin_file_reply();
  const std::string day = request.get_param("day"), time = request.get_param("time");
  const MediaTarget target = media_target(key, day, time);
  key = target.key;
  const MediaKind kind = target.kind;
  // Every file below the media root is a stream's: a segment is admitted as its playlist is, or
  // a player refused the playlist would fetch the media by its name. A path that names no stream
  // (a "." or ".." element, no name) names no file either.
  const std::string stream = HTTPUtils::rtmp_url(
      request.get_value("host"), media_stream_path(request.get_url(false), kind), std::string());
  if (stream.empty()) {
    send_failed("404", "Not Found");
    return 0;
  }
  if (!admit_player(stream, request)) {
    send_failed("401", "Access Forbidden");
    return 0;
  }
  if (is_closed() || is_broken()) return 0;
  m3u8_pending_ = kind == MediaKind::M3u8;
  mpd_pending_ = kind == MediaKind::Mpd;
  if (!target.valid) {
    send_failed("404", "Not Found");
    return 0;
  }

  std::string path = safe_join(RTMPConfig::mHlsRootPath, key);
  if (path.empty()) {
    send_failed("404", "Not Found");
    return 0;
  }
  const std::string legacy = legacy_recording_path(path, kind, day, time);
  if (!legacy.empty()) path = legacy;
  const char* content_type = media_content_type(kind);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // Gone from the live directory: a segment of a recording is read out of its backup box.
    std::string base, name;
    if (!is_segment_kind(kind) || !split_recorded_segment(path, base, name)) {
      send_failed("404", "Not Found");
      return 0;
    }
    const std::string box = base + backup_box_suffix(kind);
    uint64_t box_size = 0;
    FILE* f = open_or_404(box, &box_size, "open box failed");
    if (f == nullptr) return 0;
    // An index that promises bytes the box does not hold would leave the client waiting.
    if (handle_meta(base, name) != 0 || offset_ > box_size || remaining_ > box_size - offset_) {
      fclose(f);
      offset_ = remaining_ = 0;
      send_failed("404", "Not Found");
      return 0;
    }
    file_ = f;
    file_path_ = box;
    return serve_file(content_type);
  }

  if (!S_ISREG(st.st_mode)) {
    send_failed("404", "Not Found");
    return 0;
  }
  file_path_ = path;
  // A playlist or manifest is read by the worker, which writes it; here it only has to exist.
  if (m3u8_pending_ || mpd_pending_) {
    queued_ = true;
    reply_begin();
    httpManager.add_m3u8(this);
    return 0;
  }
  uint64_t size = 0;
  FILE* f = open_or_404(path, &size, "open failed");
  if (f == nullptr) return 0;
  file_ = f;
  remaining_ = size;
  return serve_file(content_type);
}

std::string HTTPSession::legacy_recording_path(const std::string& path, MediaKind kind,
                                               const std::string& day, const std::string& time) {
  const std::string legacy_key = legacy_key_;
  legacy_key_.clear();
  if (legacy_key.empty()) return std::string();
  // Only a recording (a dated playlist or manifest, or a segment of one) is looked for there: a
  // live file always comes from the virtual host's directory.
  std::string base, name;
  const bool dated = (kind == MediaKind::Mpd || kind == MediaKind::M3u8) && !day.empty();
  if (!dated && !(is_segment_kind(kind) && split_recorded_segment(path, base, name)))
    return std::string();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::string();
  if (!dated && ::stat((base + backup_box_suffix(kind)).c_str(), &st) == 0) return std::string();
  const MediaTarget old = media_target(legacy_key, day, time);
  return old.valid ? safe_join(RTMPConfig::mHlsRootPath, old.key) : std::string();
}

int HTTPSession::serve_file(const std::string& content_type) {
  if (fseeko(file_, static_cast<off_t>(offset_), SEEK_SET) != 0) {
    close_file();
    send_failed("404", "Not Found");
    return 0;
  }
  CHttpResponse response(version_);
  const int built = response.init_ok(content_type, std::to_string(remaining_), origin_);
  // HEAD (and an empty file) sends the head alone; otherwise the body follows through handle_hls
  // as the sender drains the output, and the next request waits until it has all been read.
  if (head_only_ || remaining_ == 0 || built != 0)
    close_file();
  else
    reply_begin();
  queue_answer(response, built, std::string());
  return 0;
}

int HTTPSession::handle_meta(const std::string& base, const std::string& name) {
  const std::string info = base + kRecordingIndexSuffix;
  FILE* f = fopen(info.c_str(), "rb");
  if (f == nullptr) {
    diag("income_hls(%p:%s) ---- %s open meta file failed!", (void*)this, host_.c_str(),
         name.c_str());
    return RC_OPEN_FILE;
  }
  std::string text;
  const bool read = read_bounded(f, kMaxIndexBytes, text);
  fclose(f);
  if (!read) return RC_NO_OBJECT;
  uint64_t size = 0, offset = 0;
  const int rc = find_index_entry(text, name, size, offset);
  if (rc == 0) {
    remaining_ = size;
    offset_ = offset;
  }
  return rc;
}

int HTTPSession::handle_hls(std::string& out) {
  if (type_ != HTTP_FILE || file_ == nullptr || remaining_ == 0) return RC_SKIP;
  uint32_t chunk = RTMPConfig::mHttpChunk;
  if (chunk == 0 || chunk > kMaxChunk) chunk = kDefaultChunk;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, remaining_));
  const size_t old = out.size();
  try {
    out.resize(old + want);
  } catch (const std::bad_alloc&) {
    close_file();
    reply_end();
    return RC_NO_MEMORY;
  }
  const size_t got = fread(&out[old], 1, want, file_);
  out.resize(old + got);
  if (got > 0) {
    remaining_ -= got;
    if (remaining_ > 0) return 0;
    close_file();
    reply_end();
    return RC_USER_MAX;
  }
  diag("income_hls(%p:%s) ---- read file(%s) failed!", (void*)this, host_.c_str(),
       file_path_.c_str());
  close_file();
  remaining_ = 0;
  reply_end();
  return RC_NOT_ALLOWED;
}

int HTTPSession::send_file_piece(int sock_fd, size_t max) {
  if (type_ != HTTP_FILE || file_ == nullptr || remaining_ == 0) return RC_SKIP;
  off_t at = static_cast<off_t>(offset_);
  const size_t want = static_cast<size_t>(std::min<uint64_t>(max, remaining_));
  const ssize_t sent = sendfile(sock_fd, fileno(file_), &at, want);
  if (sent < 0 && (errno == EAGAIN || errno == EINTR)) return 1;
  if (sent <= 0) {
    // 0: the file ends before the length we announced; below 0: the peer is gone.
    if (sent == 0)
      diag("income_hls(%p:%s) ---- read file(%s) failed!", (void*)this, host_.c_str(),
           file_path_.c_str());
    close_file();
    remaining_ = 0;
    reply_end();
    return RC_NOT_ALLOWED;
  }
  offset_ += static_cast<uint64_t>(sent);
  remaining_ -= static_cast<uint64_t>(sent);
  if (remaining_ > 0) return 0;
  close_file();
  reply_end();
  return RC_USER_MAX;
}

void HTTPSession::send_m3u8() {
  if (!m3u8_pending_ && !mpd_pending_) {
    send_listing();
    reply_end();
    return;
  }
  const char* type = m3u8_pending_ ? "application/vnd.apple.mpegurl" : "application/dash+xml";
  std::string body;
  if (FILE* f = fopen(file_path_.c_str(), "rb")) {
    if (!read_bounded(f, kMaxPlaylistBytes, body)) body.clear();
    fclose(f);
  }
  if (body.empty()) {
    send_failed("404", "Not Found");
    diag("income_hls(%p:%s) ---- async read file(%s) failed!", (void*)this, host_.c_str(),
         file_path_.c_str());
  } else {
    CHttpResponse response("HTTP/1.0");
    const int built = response.init_ok(type, std::to_string(body.size()), origin_);
    queue_answer(response, built, body);
  }
  reply_end();
}
