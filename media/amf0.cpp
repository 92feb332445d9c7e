/*
 * Reads and writes AMF-encoded values for RTMP messages. AMFValue is a tagged union that owns its
 * string or object on the heap. AMF_Utils writes AMF0 into an RtmpEncoder's byte string and reads
 * from an RtmpDecoder's buffer and position. Every read checks the bytes left before touching them
 * and throws std::runtime_error through amf_fail on short or unexpected input, while reading a
 * value through the wrong accessor aborts the process. The decoder starts in AMF0 and sets its
 * version to 3 when amf_read_byte meets the 0x11 marker; after that only AMF3 scalars decode, and
 * nesting is bounded by a depth counter in the decoder.
 */
#include "media/amf0.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <utility>

#include "runtime/diag.h"

namespace {

// Marker bytes of the two encodings we speak.
constexpr uint8_t kAmf0Number = 0x00;
constexpr uint8_t kAmf0Boolean = 0x01;
constexpr uint8_t kAmf0String = 0x02;
constexpr uint8_t kAmf0Object = 0x03;
constexpr uint8_t kAmf0Null = 0x05;
constexpr uint8_t kAmf0Undefined = 0x06;
constexpr uint8_t kAmf0Ecma = 0x08;
constexpr uint8_t kAmf0ObjectEnd = 0x09;
constexpr uint8_t kAmf0LongString = 0x0C;
constexpr uint8_t kAmf0SwitchToAmf3 = 0x11;

// AMF3 markers share byte values with AMF0 ones (0x00 is an AMF0 number but an AMF3 undefined), so
// which table applies depends only on dec.version.
constexpr uint8_t kAmf3Undefined = 0x00;
constexpr uint8_t kAmf3Null = 0x01;
constexpr uint8_t kAmf3False = 0x02;
constexpr uint8_t kAmf3True = 0x03;
constexpr uint8_t kAmf3Integer = 0x04;
constexpr uint8_t kAmf3Double = 0x05;
constexpr uint8_t kAmf3String = 0x06;
constexpr uint8_t kAmf3Array = 0x09;
constexpr uint8_t kAmf3Object = 0x0A;

// Beyond 65535 bytes a string value needs the long form with a 32-bit length; keys have no long
// form at all.
constexpr size_t kAmf0ShortStringMax = 0xFFFF;

[[noreturn]] void amf_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats the message with vasprintf and throws it as std::runtime_error, falling back to a fixed
// text if formatting fails; the formatted buffer is freed before the throw.
[[noreturn]] void amf_fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* text = nullptr;
  int n = vasprintf(&text, fmt, ap);
  va_end(ap);
  std::string msg = n >= 0 && text ? std::string(text, n) : std::string("AMF error");
  free(text);
  throw std::runtime_error(msg);
}

// Wrong-kind access is a caller fault; it must stop the process even in release builds, because
// reading the union as the wrong member would follow a garbage pointer.
[[noreturn]] void amf_assert_failed(const char* expr, const char* func) {
  diag("AMFValue assertion \"%s\" failed in %s", expr, func);
  abort();
}
// The do/while(0) makes the macro one statement after an unbraced if; the condition's text and the
// enclosing function's name go into the log.
#define AMF_REQUIRE(cond)                                       \
  do {                                                          \
    if (!(cond)) amf_assert_failed(#cond, __PRETTY_FUNCTION__); \
  } while (0)

const char* ctx(const RtmpDecoder& dec) { return dec.context.c_str(); }

// Gives zero rather than a wrapped-around size when pos has run past the end.
size_t remaining(const RtmpDecoder& dec) {
  return dec.pos < dec.buf.size() ? dec.buf.size() - dec.pos : 0;
}

// No bounds check: callers test remaining() before reading through it.
const uint8_t* cursor(const RtmpDecoder& dec) {
  return reinterpret_cast<const uint8_t*>(dec.buf.data()) + dec.pos;
}

// A payload byte: unlike amf_read_byte it never treats 0x11 as the AMF3 switch.
uint8_t raw_byte(RtmpDecoder& dec, const char* what) {
  if (remaining(dec) < 1) amf_fail("not enough data(%s, %s)", what, ctx(dec));
  return static_cast<uint8_t>(dec.buf[dec.pos++]);
}

// Assembles eight bytes most significant first and reinterprets them as a double through memcpy.
// For example, 3F F0 00 00 00 00 00 00 reads as 1.0. Callers must check that eight bytes remain.
double read_be_double(RtmpDecoder& dec) {
  const uint8_t* p = cursor(dec);
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
  dec.pos += 8;
  double d;
  memcpy(&d, &bits, sizeof d);
  return d;
}

void put_u8(RtmpEncoder& enc, uint8_t v) { enc.buf.push_back(static_cast<char>(v)); }

void put_be16(RtmpEncoder& enc, uint16_t v) {
  put_u8(enc, static_cast<uint8_t>(v >> 8));
  put_u8(enc, static_cast<uint8_t>(v));
}

// Big-endian by halves: 0x00010203 goes out as 00 01 02 03.
void put_be32(RtmpEncoder& enc, uint32_t v) {
  put_be16(enc, static_cast<uint16_t>(v >> 16));
  put_be16(enc, static_cast<uint16_t>(v));
}

// An object closes with an empty key (two zero length bytes) and the 0x09 marker; readers stop at
// the empty key.
void put_object_end(RtmpEncoder& enc) {
  put_be16(enc, 0);
  put_u8(enc, kAmf0ObjectEnd);
}

// Each entry is a bare key with no marker, followed by a fully typed value, in the map's own
// iteration order.
void put_entries(RtmpEncoder& enc, const amf_object_t& object) {
  for (const auto& kv : object) {
    AMF_Utils::amf_write_key(enc, kv.first);
    AMF_Utils::amf_write(enc, kv.second);
  }
}

// Keeps the number of open objects bounded while one is being read.
class DepthGuard {
 public:
  // Increments first and undoes the increment before throwing, because a destructor does not run
  // for a constructor that throws.
  explicit DepthGuard(RtmpDecoder& dec) : dec_(dec) {
    if (++dec_.depth > kAmfMaxDepth) {
      --dec_.depth;
      amf_fail("AMF nesting too deep(%s)", ctx(dec_));
    }
  }
  ~DepthGuard() { --dec_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;

 private:
  RtmpDecoder& dec_;
};

// Key/value pairs up to the empty key and the end marker; `form` names what is read in the error
// text. A repeated key keeps its first value.
amf_object_t load_pairs(RtmpDecoder& dec, const char* form) {
  DepthGuard guard(dec);
  amf_object_t out;
  for (;;) {
    // The empty key ends the pairs, and the end marker must follow it.
    std::string key = AMF_Utils::amf_load_key(dec);
    if (key.empty()) break;
    AMFValue value = AMF_Utils::amf_load(dec);
    // emplace does nothing when the key already exists.
    out.emplace(std::move(key), std::move(value));
  }
  // The marker is read through amf_read_byte, so a 0x11 here in AMF0 switches the decoder and the
  // byte after it is tested instead.
  if (amf_read_byte(dec) != kAmf0ObjectEnd) amf_fail("expected object end(%s%s)", form, ctx(dec));
  return out;
}

}  // namespace

// ---- AMFValue -------------------------------------------------------------------------------

AMFValue::AMFValue(AMFType type) : m_type(type) {
  // Only the payload-free kinds and the container kinds can be built from a bare type. Any other
  // type, AMF_STRING and AMF_BOOLEAN among them, aborts. Object kinds get a fresh empty map owned
  // by the value.
  switch (type) {
    case AMF_NUMBER:
      value_.number = 0;
      break;
    case AMF_INTEGER:
      value_.integer = 0;
      break;
    case AMF_NULL:
    case AMF_UNDEFINED:
      value_.number = 0;
      break;
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
      value_.object = new amf_object_t;
      break;
    default:
      amf_assert_failed("0", "AMFValue::AMFValue(AMFType)");
  }
}

// String and object values own a heap copy, which release() frees.
AMFValue::AMFValue(const std::string& s) : m_type(AMF_STRING) {
  value_.string = new std::string(s);
}
AMFValue::AMFValue(const char* s) : m_type(AMF_STRING) {
  // A null pointer becomes the empty string.
  value_.string = new std::string(s ? s : "");
}
AMFValue::AMFValue(double n) : m_type(AMF_NUMBER) { value_.number = n; }
AMFValue::AMFValue(int n) : m_type(AMF_INTEGER) { value_.integer = n; }
AMFValue::AMFValue(bool b) : m_type(AMF_BOOLEAN) { value_.boolean = b; }
AMFValue::AMFValue(const amf_object_t& object) : m_type(AMF_OBJECT) {
  value_.object = new amf_object_t(object);
}

// Starts as AMF_NULL so that the release() inside copy_payload finds nothing to free.
AMFValue::AMFValue(const AMFValue& from) : m_type(AMF_NULL) { copy_payload(from); }

AMFValue::AMFValue(AMFValue&& from) noexcept : m_type(from.m_type) {
  // Take the whole union whatever the member, then leave the source with nothing to free.
  memcpy(static_cast<void*>(&value_.number), static_cast<const void*>(&from.value_.number),
         sizeof value_.number);
  // Resetting the source to AMF_NULL keeps its destructor from freeing the pointer this value now
  // holds.
  from.m_type = AMF_NULL;
  from.value_.number = 0;
}

AMFValue::~AMFValue() { release(); }

// Leaves the value as AMF_NULL with a zeroed union, so a second call frees nothing.
void AMFValue::release() {
  switch (m_type) {
    case AMF_STRING:
      delete value_.string;
      break;
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY:
      delete value_.object;
      break;
    default:
      break;
  }
  m_type = AMF_NULL;
  value_.number = 0;
}

// Builds the new payload before anything is freed, so a throwing copy leaves *this intact.
void AMFValue::copy_payload(const AMFValue& from) {
  switch (from.m_type) {
    case AMF_STRING: {
      std::string* s = new std::string(*from.value_.string);
      release();
      value_.string = s;
      break;
    }
    case AMF_OBJECT:
    case AMF_ECMA_ARRAY: {
      amf_object_t* o = new amf_object_t(*from.value_.object);
      release();
      value_.object = o;
      break;
    }
    default:
      // Copies the first sizeof(double) bytes of the union, which also hold an integer or boolean,
      // since all union members start at the same address.
      release();
      memcpy(static_cast<void*>(&value_.number), static_cast<const void*>(&from.value_.number),
             sizeof value_.number);
      break;
  }
  // The tag is set last, after release() has left it at AMF_NULL.
  m_type = from.m_type;
}

AMFValue& AMFValue::operator=(const AMFValue& from) {
  // Self-assignment is skipped; otherwise a copy that throws leaves this value as it was.
  if (this != &from) copy_payload(from);
  return *this;
}

// Frees this value's payload, then takes the source's union as the move constructor does; the
// source ends as AMF_NULL.
AMFValue& AMFValue::operator=(AMFValue&& from) noexcept {
  if (this != &from) {
    release();
    m_type = from.m_type;
    memcpy(static_cast<void*>(&value_.number), static_cast<const void*>(&from.value_.number),
           sizeof value_.number);
    from.m_type = AMF_NULL;
    from.value_.number = 0;
  }
  return *this;
}

// Each accessor checks the tag and aborts on a mismatch; there is no conversion between number and
// integer.
double AMFValue::as_number() const {
  AMF_REQUIRE(m_type == AMF_NUMBER);
  return value_.number;
}

// The stored int is returned widened to double, which represents every int exactly.
double AMFValue::as_integer() const {
  AMF_REQUIRE(m_type == AMF_INTEGER);
  return value_.integer;
}

bool AMFValue::as_boolean() const {
  AMF_REQUIRE(m_type == AMF_BOOLEAN);
  return value_.boolean;
}

// Returns a copy; the stored string stays owned by the value.
std::string AMFValue::as_string() const {
  AMF_REQUIRE(m_type == AMF_STRING);
  return *value_.string;
}

// Returns a copy of the map; an ECMA array aborts here even though it shares the same storage.
amf_object_t AMFValue::as_object() const {
  AMF_REQUIRE(m_type == AMF_OBJECT);
  return *value_.object;
}

// Returns a copy of the entry, or of def when the key is absent; a present entry of any type,
// AMF_NULL included, is returned instead of def.
AMFValue rtmp_get(const amf_object_t& object, const std::string& key, const AMFValue& def) {
  auto it = object.find(key);
  return it == object.end() ? def : it->second;
}

// ---- writer ---------------------------------------------------------------------------------

void AMF_Utils::amf_write(RtmpEncoder& enc, const std::string& s) {
  // Strings up to 65535 bytes take the short form with a 16-bit length, and longer ones the long
  // form with a 32-bit length. For example, 70000 bytes get marker 0x0C and length 00 01 11 70.
  // Strings beyond UINT32_MAX throw.
  if (s.size() > kAmf0ShortStringMax) {
    if (s.size() > UINT32_MAX) amf_fail("AMF0 string too long(%s)", enc.context.c_str());
    put_u8(enc, kAmf0LongString);
    put_be32(enc, static_cast<uint32_t>(s.size()));
  } else {
    put_u8(enc, kAmf0String);
    put_be16(enc, static_cast<uint16_t>(s.size()));
  }
  enc.buf += s;
}

void AMF_Utils::amf_write(RtmpEncoder& enc, const char* s) {
  amf_write(enc, std::string(s ? s : ""));
}

// Writes marker 0x00, then the double's bits most significant byte first, mirroring
// read_be_double.
void AMF_Utils::amf_write(RtmpEncoder& enc, double n) {
  uint64_t bits;
  memcpy(&bits, &n, sizeof bits);
  put_u8(enc, kAmf0Number);
  for (int shift = 56; shift >= 0; shift -= 8) put_u8(enc, static_cast<uint8_t>(bits >> shift));
}

void AMF_Utils::amf_write(RtmpEncoder& enc, bool b) {
  put_u8(enc, kAmf0Boolean);
  put_u8(enc, b ? 1 : 0);
}

// Keys carry only a 16-bit length and no marker, so a longer key throws rather than being cut.
void AMF_Utils::amf_write_key(RtmpEncoder& enc, const std::string& s) {
  if (s.size() > kAmf0ShortStringMax) amf_fail("AMF0 key too long(%s)", enc.context.c_str());
  put_be16(enc, static_cast<uint16_t>(s.size()));
  enc.buf += s;
}

void AMF_Utils::amf_write(RtmpEncoder& enc, const amf_object_t& object) {
  put_u8(enc, kAmf0Object);
  put_entries(enc, object);
  put_object_end(enc);
}

void AMF_Utils::amf_write_ecma(RtmpEncoder& enc, const amf_object_t& object) {
  put_u8(enc, kAmf0Ecma);
  put_be32(enc, 0);  // peers take the count as a hint only; the end marker closes the array
  put_entries(enc, object);
  put_object_end(enc);
}

void AMF_Utils::amf_write_null(RtmpEncoder& enc) { put_u8(enc, kAmf0Null); }

// A command opens with its name, the transaction id and a null.
void AMF_Utils::amf_write_call(RtmpEncoder& enc, const char* name, double tid) {
  amf_write(enc, name);
  amf_write(enc, tid);
  amf_write_null(enc);
}

void AMF_Utils::amf_write_undefined(RtmpEncoder& enc) { put_u8(enc, kAmf0Undefined); }

// Strings and objects are read straight from the union, because as_object would copy the map and
// aborts on an ECMA array.
void AMF_Utils::amf_write(RtmpEncoder& enc, const AMFValue& value) {
  switch (value.type()) {
    case AMF_NUMBER:
      amf_write(enc, value.as_number());
      break;
    case AMF_INTEGER:  // AMF0 has no integer: it travels as a number
      amf_write(enc, value.as_integer());
      break;
    case AMF_BOOLEAN:
      amf_write(enc, value.as_boolean());
      break;
    case AMF_STRING:
      amf_write(enc, *value.value_.string);
      break;
    case AMF_OBJECT:
      amf_write(enc, *value.value_.object);
      break;
    case AMF_NULL:
      amf_write_null(enc);
      break;
    case AMF_UNDEFINED:
      amf_write_undefined(enc);
      break;
    case AMF_ECMA_ARRAY:
      amf_write_ecma(enc, *value.value_.object);
      break;
  }
}

void AMF_Utils::amf_object_begin(RtmpEncoder& enc) { put_u8(enc, kAmf0Object); }

// Lets a caller stream an object's entries between amf_object_begin and amf_object_end without
// building an amf_object_t.
void AMF_Utils::amf_object_write(RtmpEncoder& enc, const std::string& key, const AMFValue& value) {
  amf_write_key(enc, key);
  amf_write(enc, value);
}

void AMF_Utils::amf_object_end(RtmpEncoder& enc) { put_object_end(enc); }

// A free function that throws for any int instead of writing anything.
void amf_write(RtmpEncoder& enc, int) {
  amf_fail("AMF0 does not have integers(%s)", enc.context.c_str());
}

// ---- reader ---------------------------------------------------------------------------------

uint8_t amf_peek_byte(RtmpDecoder& dec) {
  // Leaves pos in place and never applies the AMF3 switch.
  if (remaining(dec) < 1) amf_fail("not enough data(peek, %s)", ctx(dec));
  return static_cast<uint8_t>(dec.buf[dec.pos]);
}

// In AMF0 a 0x11 is consumed as the switch and the byte after it is returned; for example, 11 06
// reads as 0x06 with version 3. In AMF3, 0x11 is an ordinary byte.
uint8_t amf_read_byte(RtmpDecoder& dec) {
  if (dec.version == 0 && remaining(dec) >= 1 &&
      static_cast<uint8_t>(dec.buf[dec.pos]) == kAmf0SwitchToAmf3) {
    diag("entering AMF3 mode");
    dec.pos++;
    dec.version = 3;
  }
  if (remaining(dec) < 1) amf_fail("not enough data(byte, %s)", ctx(dec));
  return static_cast<uint8_t>(dec.buf[dec.pos++]);
}

// U29: each of up to three bytes gives seven bits while its high bit is set, and a fourth byte
// gives all eight, so 7+7+7+8 = 29 bits. For example, 81 00 gives (1<<7)|0 = 128, and 7F gives
// 127.
int load_amf3_integer(RtmpDecoder& dec) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint8_t b = raw_byte(dec, "integer");
    if (i < 3) {
      v = (v << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    } else {
      v = (v << 8) | b;
    }
  }
  return static_cast<int>(v);  // at most 29 bits: always fits
}

// The marker is checked first, then eight bytes must remain before read_be_double reads them.
double AMF_Utils::amf_load_number(RtmpDecoder& dec) {
  if (amf_read_byte(dec) != kAmf0Number) amf_fail("expected a number(%s)", ctx(dec));
  if (remaining(dec) < 8) amf_fail("not enough data(number, %s)", ctx(dec));
  return read_be_double(dec);
}

bool AMF_Utils::amf_load_boolean(RtmpDecoder& dec) {
  if (amf_read_byte(dec) != kAmf0Boolean) amf_fail("expected a boolean(%s)", ctx(dec));
  return raw_byte(dec, "boolean") != 0;
}

// The version after any switch decides the form. AMF0 takes a 16-bit length and accepts only the
// short-string marker, so 0x0C fails here. AMF3 takes a U29 whose upper bits are the length; for
// example, 06 0B gives 0x0B>>1 = 5 bytes.
std::string AMF_Utils::amf_load_string(RtmpDecoder& dec) {
  uint8_t marker = amf_read_byte(dec);
  size_t len;
  if (dec.version == 0) {
    if (marker != kAmf0String) amf_fail("expected a string0(%s)", ctx(dec));
    if (remaining(dec) < 2) amf_fail("not enough data(string, %s)", ctx(dec));
    const uint8_t* p = cursor(dec);
    len = (static_cast<size_t>(p[0]) << 8) | p[1];
    dec.pos += 2;
  } else {
    if (marker != kAmf3String) amf_fail("expected a string3(%s)", ctx(dec));
    // The low bit is the inline/reference flag; references are not supported, so the length is
    // taken as is and a bogus one simply runs past the body below.
    len = static_cast<size_t>(load_amf3_integer(dec)) >> 1;
  }
  // The whole body must be present before substr copies it.
  if (remaining(dec) < len) amf_fail("not enough data1(string, %s)", ctx(dec));
  std::string s = dec.buf.substr(dec.pos, len);
  dec.pos += len;
  return s;
}

// Keys have no marker, so no AMF3 switch can occur here.
std::string AMF_Utils::amf_load_key(RtmpDecoder& dec) {
  if (remaining(dec) < 2) amf_fail("not enough data(key0, %s)", ctx(dec));
  const uint8_t* p = cursor(dec);
  size_t len = (static_cast<size_t>(p[0]) << 8) | p[1];
  dec.pos += 2;
  if (remaining(dec) < len) amf_fail("not enough data(key1, %s)", ctx(dec));
  std::string key = dec.buf.substr(dec.pos, len);
  dec.pos += len;
  return key;
}

amf_object_t AMF_Utils::amf_load_object(RtmpDecoder& dec) {
  if (amf_read_byte(dec) != kAmf0Object) amf_fail("expected an object(%s)", ctx(dec));
  return load_pairs(dec, "");
}

amf_object_t AMF_Utils::amf_load_ecma(RtmpDecoder& dec) {
  if (amf_read_byte(dec) != kAmf0Ecma) amf_fail("expected an ECMA array(%s)", ctx(dec));
  if (remaining(dec) < 4) amf_fail("not enough data(ecma, %s)", ctx(dec));
  dec.pos += 4;  // the count is only a hint; the empty key ends the array
  return load_pairs(dec, "ecma, ");
}

// Peeks at the marker so the typed loaders can read and check it themselves; only the marker-only
// kinds advance pos here. The version is tested before any switch, so a 0x11 at the start of a
// value falls to the default case and is refused as an unsupported AMF0 type.
AMFValue AMF_Utils::amf_load(RtmpDecoder& dec) {
  uint8_t marker = amf_peek_byte(dec);
  if (dec.version == 0) {
    switch (marker) {
      case kAmf0Number:
        return AMFValue(amf_load_number(dec));
      case kAmf0Boolean:
        return AMFValue(amf_load_boolean(dec));
      case kAmf0String:
        return AMFValue(amf_load_string(dec));
      case kAmf0Object:
        return AMFValue(amf_load_object(dec));
      case kAmf0Null:
        dec.pos++;
        return AMFValue(AMF_NULL);
      case kAmf0Undefined:
        dec.pos++;
        return AMFValue(AMF_UNDEFINED);
      case kAmf0Ecma:
        return AMFValue(amf_load_ecma(dec));
      default:
        // amf_fail never returns, so the switch cannot fall through into the AMF3 table.
        amf_fail("unsupported AMF0 type: %02x(%s)", marker, ctx(dec));
    }
  }
  // AMF3: scalars only. Arrays and objects would need the reference tables, so they end the
  // message with the errors of the AMF0 readers that refuse their markers.
  switch (marker) {
    // Marker-only values: pos steps over the marker and nothing else.
    case kAmf3Undefined:
      dec.pos++;
      return AMFValue(AMF_UNDEFINED);
    case kAmf3Null:
      dec.pos++;
      return AMFValue(AMF_NULL);
    case kAmf3False:
      dec.pos++;
      return AMFValue(false);
    case kAmf3True:
      dec.pos++;
      return AMFValue(true);
    case kAmf3Integer:
      dec.pos++;
      // AMF3 integers become AMF_INTEGER values, which amf_write sends back as AMF0 numbers.
      return AMFValue(load_amf3_integer(dec));
    // The marker is skipped directly, because amf_load_number would test it against the AMF0
    // number marker 0x00.
    case kAmf3Double:
      dec.pos++;
      if (remaining(dec) < 8) amf_fail("not enough data(number, %s)", ctx(dec));
      return AMFValue(read_be_double(dec));
    // amf_load_string reads the marker itself and, with version 3, expects 0x06.
    case kAmf3String:
      return AMFValue(amf_load_string(dec));
    case kAmf3Array:
      amf_load_ecma(dec);  // throws: 0x09 is not the ECMA marker
      break;
    case kAmf3Object:
      amf_load_object(dec);  // throws: 0x0A is not the object marker
      break;
    default:
      break;
  }
  // Unknown AMF3 markers end here; the array and object branches have already thrown.
  amf_fail("unsupported AMF3 type: %02x(%s)", marker, ctx(dec));
}
