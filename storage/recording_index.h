#pragma once
// The index of a recording's backup box (<day>/<time>.info): where each segment copied into the
// box lies. One line per segment, name "|" size "|" offset, ended by "\r\n". The packagers write
// it through append_index_entry and the HTTP side reads it through find_index_entry; nothing
// else knows the layout.
#include <cstdint>
#include <string>

// Suffix of the index file next to its box.
constexpr char kRecordingIndexSuffix[] = ".info";

// Appends the line of one segment. A name the reader could not find again (empty, or holding
// '|', '\r' or '\n') is not written: false.
bool append_index_entry(std::string& index_text, const std::string& name, uint64_t size,
                        uint64_t offset);

// Looks a segment up in the text of an index. A bare "\n" ends a line too. The first line whose
// whole first field equals `name` decides: 0 with size and offset set when it has exactly three
// fields and both numbers are plain decimal; 2017 (RC_NO_OBJECT) when no line names the segment
// or its line is malformed.
int find_index_entry(const std::string& index_text, const std::string& name, uint64_t& size,
                     uint64_t& offset);
