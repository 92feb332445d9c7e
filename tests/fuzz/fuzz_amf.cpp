// AMF0/AMF3 reader. The first byte picks how the rest is read: bit 0 starts the decoder in AMF3
// (as after a switch marker); bit 1 reads it the way a command is read (name, transaction id, then
// values) instead of as a plain run of values. Every value read back is written again and must
// survive a second read unchanged: what the server relays (metadata, command replies built from
// client values) is written by the same codec.
//
// Calls: AMF_Utils::amf_load, amf_load_string, amf_load_number, amf_write; AMFValue accessors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "media/amf0.h"

namespace {

// Longest string the AMF0 reader takes back (the writer goes to the long-string form above it,
// which the reader refuses on purpose).
constexpr size_t kShortStringMax = 0xFFFF;

bool fits_short_strings(const AMFValue& v) {
  if (v.type() == AMF_STRING) return v.as_string().size() <= kShortStringMax;
  if (v.type() != AMF_OBJECT) return true;
  for (const auto& kv : v.as_object())
    if (kv.first.size() > kShortStringMax || !fits_short_strings(kv.second)) return false;
  return true;
}

// Written, read and written again: the two writings must be the same bytes.
void check_round_trip(const AMFValue& v) {
  if (!fits_short_strings(v)) return;
  RtmpEncoder first;
  AMF_Utils::amf_write(first, v);
  RtmpDecoder dec;
  dec.buf = first.buf;
  dec.context = "round trip";
  AMFValue again;
  try {
    again = AMF_Utils::amf_load(dec);
  } catch (const std::runtime_error&) {
    abort();  // our own writing must read back
  }
  if (dec.pos != dec.buf.size()) abort();
  RtmpEncoder second;
  AMF_Utils::amf_write(second, again);
  if (second.buf != first.buf) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  RtmpDecoder dec;
  dec.buf.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  dec.context = "fuzz";
  if (mode & 1) dec.version = 3;
  try {
    if (mode & 2) {
      AMF_Utils::amf_load_string(dec);
      AMF_Utils::amf_load_number(dec);
    }
    while (dec.pos < dec.buf.size()) {
      const size_t before = dec.pos;
      const AMFValue v = AMF_Utils::amf_load(dec);
      if (dec.pos <= before) abort();  // a value that consumed nothing would loop a reader
      check_round_trip(v);
    }
  } catch (const std::runtime_error&) {
    // Refused input: the reader's only way to fail.
  }
  return 0;
}
