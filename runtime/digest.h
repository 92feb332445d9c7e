#pragma once
// MD5 and SHA-1 over the system's crypto library. MD5 makes the statistics token, SHA-1 the
// WebSocket accept value.
#include <string>

// The MD5 of the text's bytes as 32 lower-case hex digits.
std::string md5_hex(const std::string& text);

// The SHA-1 of the bytes, 20 raw bytes.
std::string sha1_bin(const std::string& bytes);

// Lower-case hex of raw bytes, two digits per byte.
std::string bytes_to_hex(const std::string& bytes);
