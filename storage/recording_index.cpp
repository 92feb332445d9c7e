/*
 * Writes and reads the index as plain text. Appending adds one "name|size|offset\r\n" line; lookup
 * scans the lines in order and parses the first line whose first field equals the name. Names
 * holding a separator are refused on writing so that reading splits every line the same way.
 */
#include "storage/recording_index.h"

#include <vector>

#include "runtime/result_code.h"
#include "runtime/str_utils.h"

namespace {

// Plain decimal without sign or blanks, within 64 bits.
bool parse_decimal(const std::string& text, uint64_t& value) {
  // Nineteen digits keep v below 10^19, which is under 2^64, so the multiply never wraps; a
  // 20-digit value is refused even when it would fit.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  value = v;
  return true;
}

}  // namespace

bool append_index_entry(std::string& index_text, const std::string& name, uint64_t size,
                        uint64_t offset) {
  if (name.empty() || name.find_first_of("|\r\n") != std::string::npos) return false;
  index_text += name;
  index_text += '|';
  index_text += std::to_string(size);
  index_text += '|';
  index_text += std::to_string(offset);
  index_text += "\r\n";
  return true;
}

int find_index_entry(const std::string& index_text, const std::string& name, uint64_t& size,
                     uint64_t& offset) {
  size_t start = 0;
  while (start < index_text.size()) {
    size_t end = index_text.find('\n', start);
    if (end == std::string::npos) end = index_text.size();
    std::string line = index_text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With no '|' the first field is the whole line, so a bare "1.ts" line still matches, fails
    // the field check and ends the search with RC_NO_OBJECT.
    const size_t bar = line.find('|');
    // A name is matched whole: "1.ts" must not find the line of "11.ts".
    if (line.substr(0, bar) != name) continue;
    std::vector<std::string> fields;
    split_string(line, "|", fields);
    // "5.ts|10|" ends in '|' and is refused here whatever count the split gives.
    if (fields.size() != 3 || ends_with(line, "|")) return RC_NO_OBJECT;
    uint64_t s = 0, o = 0;
    if (!parse_decimal(fields[1], s) || !parse_decimal(fields[2], o)) return RC_NO_OBJECT;
    size = s;
    offset = o;
    return 0;
  }
  return RC_NO_OBJECT;
}
