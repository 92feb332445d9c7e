#pragma once
// The chunked body of an HTTP/1.x or RTSP/1.0 message: size lines in hex, the data of each chunk
// followed by CR LF, a last chunk of size 0, trailer lines and the blank line. One decoder for
// both protocols' parsers (http/http_parse.h, rtsp/rtsp_parse.h), over bytes only; each parser
// passes its own limits and words its own diagnostics.
//
// The framing takes CR LF only: a bare CR or LF inside a size or trailer line is refused, never
// read as a line end, as a proxy in front that took it for one would cut the body elsewhere.
// Every size is read under what the body may still take, so no length from the peer reaches an
// allocation unbounded, and a size of any number of digits cannot overflow.
#include <cstddef>

struct ChunkedLimits {
  // All chunk data of one body together.
  size_t max_body;
  // One chunk-size line with its extensions, without its CR LF.
  size_t max_line;
  // Every byte of the body that is not data (size lines, line ends, trailer lines), and the number
  // of chunks, the last one included: a body sent a byte per chunk costs many times its size.
  size_t max_framing;
  size_t max_chunks;
  // Trailer lines after the last chunk with their line ends, the blank line not counted; 0: none,
  // the blank line must follow the last chunk at once.
  size_t max_trailer;
};

// Why a body was refused. The bytes it concerns are always at the front of the unread input.
enum class ChunkedError {
  kNone,
  kEmptySizeLine,    // a line end where a chunk size belongs
  kBadSizeLine,      // no hex digit, or something but blanks and ";extension" after the size
  kSizeLineTooLong,  // no line end within max_line bytes
  kBadLineEnd,       // a bare CR or LF in a size line
  kBodyTooLarge,     // the chunks together pass max_body
  kFramingTooLarge,  // max_framing or max_chunks passed
  kNoDataEnd,        // chunk data not followed by CR LF
  kBadTrailer,       // a bare CR or LF in a trailer line
  kTrailerTooLarge,  // a trailer line that passes max_trailer or max_framing
};

class ChunkedDecoder {
 public:
  enum class Step {
    kMore,   // every byte given is consumed or waits for more behind it
    kData,   // chunk data, a piece of the input; call again for the rest
    kDone,   // the blank line that ends the body was consumed; later bytes are not the body's
    kError,  // refused (error() says why); every later call gives it again
  };

  explicit ChunkedDecoder(const ChunkedLimits& limits) : limits_(limits) {}

  // A new body.
  void reset();

  // Reads from the front of bytes[0, len). `used` gets how many bytes were consumed; the caller
  // drops them and calls again with the unconsumed bytes first, more appended behind them as they
  // arrive (a line is consumed only whole, a data piece at once). For kData the piece is
  // data[0, size), which points into `bytes` and is counted in `used`.
  Step next(const char* bytes, size_t len, size_t& used, const char*& data, size_t& size);

  ChunkedError error() const { return error_; }
  // What the body has taken so far: data bytes, chunks, and framing bytes.
  size_t body_bytes() const { return body_; }
  size_t chunks() const { return chunks_; }
  size_t framing_bytes() const { return framing_; }

 private:
  enum class Stage { kSize, kData, kDataEnd, kTrailer, kDone };

  Step fail(ChunkedError e) {
    error_ = e;
    return Step::kError;
  }
  // Finds the CR LF ending a line of at most `max` bytes at the front of the input.
  enum class Line { kFound, kMore, kTooLong, kBadEnd };
  Line find_line(const char* bytes, size_t len, size_t max, size_t& eol);
  Step size_line(const char* bytes, size_t eol, size_t& used);

  ChunkedLimits limits_;
  Stage stage_ = Stage::kSize;
  ChunkedError error_ = ChunkedError::kNone;
  size_t left_ = 0;     // data of the current chunk still to come
  size_t scanned_ = 0;  // bytes of the current line already searched for its end
  size_t body_ = 0;
  size_t chunks_ = 0;
  size_t framing_ = 0;
  size_t trailer_ = 0;
};
