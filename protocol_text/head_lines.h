#pragma once
// The head of an HTTP/1.x or RTSP/1.0 message: a first line, header lines "name: value", and the
// blank line that ends them. One reader for both protocols' parsers (http/http_parse.h,
// rtsp/rtsp_parse.h), over bytes only; each parser keeps its own limits and answers.
#include <cstddef>
#include <string>

// What ends a line of a head.
enum class LineEnds {
  // CR LF only (RTSP): a bare LF is part of its line.
  kCrLf,
  // LF, with or without a CR before it (HTTP): clients typed by hand (printf into nc, a script's
  // "\n") send bare LFs and would otherwise wait for an answer that never comes.
  kLfOrCrLf,
};

// Where the first blank line at or after `from` in `bytes` ends (a line end right after a line
// end), which is where a head ends; npos when none has arrived.
size_t find_head_end(const std::string& bytes, size_t from, LineEnds ends);
// Where the next find_head_end over the same bytes, with more appended, may start when this one
// found nothing from `from`: only the last bytes can begin a blank line that later bytes complete.
// A head that arrives a byte at a time is then not searched again from its start.
size_t head_search_resume(const std::string& bytes, size_t from, LineEnds ends);

// Cuts a head block into its lines.
class HeadLines {
 public:
  // `block` must outlive the reader.
  HeadLines(const std::string& block, LineEnds ends) : block_(block), ends_(ends) {}

  // The next line without its line end; false, with `line` untouched, when no line end follows
  // (what is left, if anything, is rest()).
  bool next(std::string& line);
  // Bytes not cut into lines yet, and those bytes.
  size_t left() const { return block_.size() - pos_; }
  std::string rest() const { return block_.substr(pos_); }

 private:
  const std::string& block_;
  LineEnds ends_;
  size_t pos_ = 0;
};

// The fields of a first line, "METHOD target VERSION" or "VERSION code reason", cut at its first
// two spaces (the last runs to the end of the line, spaces and all); how many the line has: 1, 2
// or 3. Fields it does not have are left untouched.
int cut_first_line(const std::string& line, std::string& first, std::string& second,
                   std::string& third);

// Splits `text` at the first `sep` into what comes before and after it: false when either is
// empty or `sep` does not occur.
bool split_pair(const std::string& text, const std::string& sep, std::string& key,
                std::string& value);
