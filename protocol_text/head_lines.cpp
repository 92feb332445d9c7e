#include "protocol_text/head_lines.h"

size_t find_head_end(const std::string& bytes, size_t from, LineEnds ends) {
  if (ends == LineEnds::kCrLf) {
    const size_t at = bytes.find("\r\n\r\n", from);
    return at == std::string::npos ? at : at + 4;
  }
  // The head ends at the first empty line: "\n" or "\r\n" right after a line's LF.
  for (size_t lf = bytes.find('\n', from); lf != std::string::npos; lf = bytes.find('\n', lf + 1)) {
    if (lf + 1 < bytes.size() && bytes[lf + 1] == '\n') return lf + 2;
    if (lf + 2 < bytes.size() && bytes[lf + 1] == '\r' && bytes[lf + 2] == '\n') return lf + 3;
  }
  return std::string::npos;
}

size_t head_search_resume(const std::string& bytes, size_t from, LineEnds ends) {
  // The longest unfinished blank line: "\r\n\r" waiting for its "\n", or "\n\r".
  const size_t keep = ends == LineEnds::kCrLf ? 3 : 2;
  return bytes.size() >= from + keep ? bytes.size() - keep : from;
}

bool HeadLines::next(std::string& line) {
  if (ends_ == LineEnds::kCrLf) {
    const size_t eol = block_.find("\r\n", pos_);
    if (eol == std::string::npos) return false;
    line.assign(block_, pos_, eol - pos_);
    pos_ = eol + 2;
    return true;
  }
  const size_t lf = block_.find('\n', pos_);
  if (lf == std::string::npos) return false;
  // A CR right before the LF belongs to the line end, not to the line.
  const size_t cut = (lf > pos_ && block_[lf - 1] == '\r') ? lf - 1 : lf;
  line.assign(block_, pos_, cut - pos_);
  pos_ = lf + 1;
  return true;
}

int cut_first_line(const std::string& line, std::string& first, std::string& second,
                   std::string& third) {
  const size_t sp1 = line.find(' ');
  if (sp1 == std::string::npos) {
    first = line;
    return 1;
  }
  first = line.substr(0, sp1);
  const size_t sp2 = line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) {
    second = line.substr(sp1 + 1);
    return 2;
  }
  second = line.substr(sp1 + 1, sp2 - sp1 - 1);
  third = line.substr(sp2 + 1);
  return 3;
}

bool split_pair(const std::string& text, const std::string& sep, std::string& key,
                std::string& value) {
  if (text.empty() || sep.empty()) return false;
  const size_t at = text.find(sep);
  if (at == std::string::npos) return false;
  key = text.substr(0, at);
  value = text.substr(at + sep.size());
  return true;
}
