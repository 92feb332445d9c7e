#pragma once
// Base64 with the standard alphabet and "=" padding (WebSocket accept value, SDP parameter sets).
// Failures and empty inputs give the empty string.
#include <string>

std::string encodeBase64(const std::string& bytes);
// Decoding stops at the first "="; any character outside the alphabet (blanks and line breaks
// included) fails the whole text.
std::string decodeBase64(const std::string& text);
