/*
 * Percent-decodes a URL text in one left-to-right pass, into a string reserved at the input's size
 * because the output is never longer.
 */
#include "rtsp/rtsp_url_decode.h"

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string rtsp_decode_url(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A "%" needs two characters after it, so "%4" at the end is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>((16 * hex_value(text[i + 1]) + hex_value(text[i + 2])) & 0xFF));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}
