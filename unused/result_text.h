#pragma once
// The wording of every result code (runtime/result_code.h), as a table.
#include <cstdint>
#include <string>
#include <unordered_map>

#include "runtime/result_code.h"

typedef std::unordered_map<uint32_t, std::string> ErrorTable;

// Empties the table and fills it with every code and its message.
void fill_error_table(ErrorTable& table);
// The message of a code, or "Unkown ID <code>" for a code without an entry.
std::string error_text(const ErrorTable& table, int code);
