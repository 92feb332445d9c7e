#pragma once
// Percent-decoding of an RTSP request URL and its query items.
//
// SEAM: this stands in for HTTPUtils::decode_url (http/http_utils.h), which is being written at the
// same time and follows the same rules. When it lands, call it from rtsp_message.cpp and
// rtsp_parse.cpp and delete this pair; the tests of the RTSP message codec pin the behaviour.
#include <string>

// Left to right: "%" and the two characters after it become one byte, 16 * hex(first) +
// hex(second) cut to 8 bits, where a character that is not a hex digit counts as -1 (so "%zz" gives
// 0xEF). Every other character, "+" included, is copied. A "%" with fewer than two characters after
// it is copied as it stands, so nothing past the end is ever read.
std::string rtsp_decode_url(const std::string& text);
