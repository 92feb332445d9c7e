#include "protocol_text/chunked_body.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t least(size_t a, size_t b) { return a < b ? a : b; }

}  // namespace

void ChunkedDecoder::reset() {
  stage_ = Stage::kSize;
  error_ = ChunkedError::kNone;
  left_ = scanned_ = body_ = chunks_ = framing_ = trailer_ = 0;
}

ChunkedDecoder::Line ChunkedDecoder::find_line(const char* bytes, size_t len, size_t max,
                                               size_t& eol) {
  // A line of at most `max` bytes has its CR at index `max` at the latest.
  const size_t end = least(len, max + 1);
  for (size_t i = least(scanned_, len); i < end; ++i) {
    if (bytes[i] == '\n') return Line::kBadEnd;
    if (bytes[i] != '\r') continue;
    if (i + 1 == len) {
      scanned_ = i;  // the LF may be next
      return Line::kMore;
    }
    if (bytes[i + 1] != '\n') return Line::kBadEnd;
    eol = i;
    scanned_ = 0;
    return Line::kFound;
  }
  scanned_ = end;
  return len > max ? Line::kTooLong : Line::kMore;
}

ChunkedDecoder::Step ChunkedDecoder::size_line(const char* bytes, size_t eol, size_t& used) {
  if (eol == 0) return fail(ChunkedError::kEmptySizeLine);
  // Plain hex, held under what the body may still take: leading zeros cost nothing, and a size
  // too large is refused at its first digit too many rather than wrapping.
  const size_t room = limits_.max_body - body_;
  size_t size = 0;
  size_t i = 0;
  for (; i < eol && hex_digit(bytes[i]) >= 0; ++i) {
    size = size * 16 + static_cast<size_t>(hex_digit(bytes[i]));
    if (size > room) return fail(ChunkedError::kBodyTooLarge);
  }
  if (i == 0) return fail(ChunkedError::kBadSizeLine);
  // After the size only blanks, then nothing or a ";extension", which is read past.
  while (i < eol && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
  if (i < eol && bytes[i] != ';') return fail(ChunkedError::kBadSizeLine);
  framing_ += eol + 2;
  if (framing_ > limits_.max_framing || ++chunks_ > limits_.max_chunks)
    return fail(ChunkedError::kFramingTooLarge);
  used = eol + 2;
  if (size == 0) {
    stage_ = Stage::kTrailer;
  } else {
    body_ += size;
    left_ = size;
    stage_ = Stage::kData;
  }
  return Step::kMore;
}

ChunkedDecoder::Step ChunkedDecoder::next(const char* bytes, size_t len, size_t& used,
                                          const char*& data, size_t& size) {
  used = 0;
  data = nullptr;
  size = 0;
  for (;;) {
    if (error_ != ChunkedError::kNone) return Step::kError;
    const char* at = bytes + used;
    const size_t avail = len - used;
    switch (stage_) {
      case Stage::kSize: {
        size_t eol = 0;
        switch (find_line(at, avail, limits_.max_line, eol)) {
          case Line::kMore:
            return Step::kMore;
          case Line::kTooLong:
            return fail(ChunkedError::kSizeLineTooLong);
          case Line::kBadEnd:
            return fail(ChunkedError::kBadLineEnd);
          case Line::kFound:
            break;
        }
        size_t took = 0;
        if (size_line(at, eol, took) == Step::kError) return Step::kError;
        used += took;
        break;
      }
      case Stage::kData: {
        if (avail == 0) return Step::kMore;
        data = at;
        size = least(avail, left_);
        left_ -= size;
        used += size;
        if (left_ == 0) stage_ = Stage::kDataEnd;
        return Step::kData;
      }
      case Stage::kDataEnd:
        // Checked as its bytes come: a chunk longer than its size line said is refused at once.
        if (avail >= 1 && at[0] != '\r') return fail(ChunkedError::kNoDataEnd);
        if (avail < 2) return Step::kMore;
        if (at[1] != '\n') return fail(ChunkedError::kNoDataEnd);
        framing_ += 2;
        if (framing_ > limits_.max_framing) return fail(ChunkedError::kFramingTooLarge);
        used += 2;
        stage_ = Stage::kSize;
        break;
      case Stage::kTrailer: {
        // A field line has to fit both the trailer's room and the framing's, its CR LF included.
        const size_t room = least(limits_.max_trailer - trailer_, limits_.max_framing - framing_);
        size_t eol = 0;
        switch (find_line(at, avail, room >= 2 ? room - 2 : 0, eol)) {
          case Line::kMore:
            return Step::kMore;
          case Line::kTooLong:
            return fail(ChunkedError::kTrailerTooLarge);
          case Line::kBadEnd:
            return fail(ChunkedError::kBadTrailer);
          case Line::kFound:
            break;
        }
        // Trailer fields are read past and dropped: nothing here acts on them.
        framing_ += eol + 2;
        if (framing_ > limits_.max_framing) return fail(ChunkedError::kTrailerTooLarge);
        used += eol + 2;
        if (eol > 0) {
          trailer_ += eol + 2;
          break;
        }
        stage_ = Stage::kDone;
        return Step::kDone;
      }
      case Stage::kDone:
        return Step::kDone;
    }
  }
}
