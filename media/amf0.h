#pragma once
// AMF values and their wire codec. Commands, replies and stream metadata travel as AMF0; a command
// message of type 17 may switch to AMF3 in front of any value (marker 0x11), and we read the AMF3
// scalars that clients put there. The codec only turns bytes into values and back: no socket, no
// global state, so sessions, the relay client and the packagers share it and it can be fuzzed.
#include <cstddef>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>

enum AMFType {
  AMF_NUMBER = 0,
  AMF_INTEGER = 1,
  AMF_BOOLEAN = 2,
  AMF_STRING = 3,
  AMF_OBJECT = 4,
  AMF_NULL = 5,
  AMF_UNDEFINED = 6,
  AMF_ECMA_ARRAY = 7,  // never produced: ECMA arrays are read as objects
};

class AMFValue;
// Keys in ascending byte order, which is also the order an object is written in.
typedef std::map<std::string, AMFValue> amf_object_t;

class AMFValue {
 public:
  // Only the scalar-free kinds make sense here (null, undefined, and number/integer 0, object and
  // ECMA array empty); boolean and string need a payload and abort.
  AMFValue(AMFType type = AMF_NULL);
  AMFValue(const std::string& s);
  AMFValue(const char* s);
  AMFValue(double n);
  AMFValue(int n);
  AMFValue(bool b);
  AMFValue(const amf_object_t& object);
  AMFValue(const AMFValue& from);
  AMFValue(AMFValue&& from) noexcept;  // leaves `from` null
  ~AMFValue();

  AMFValue& operator=(const AMFValue& from);
  AMFValue& operator=(AMFValue&& from) noexcept;

  AMFType type() const { return m_type; }

  // Each accessor requires its kind and aborts otherwise: test type() first.
  double as_number() const;
  double as_integer() const;
  bool as_boolean() const;
  std::string as_string() const;
  amf_object_t as_object() const;

  AMFType m_type;

 private:
  friend class AMF_Utils;  // writes an ECMA-array value, which as_object() does not hand out
  void release();
  void copy_payload(const AMFValue& from);

  union {
    double number;
    int integer;
    bool boolean;
    std::string* string;
    amf_object_t* object;  // also for AMF_ECMA_ARRAY
  } value_;
};

// A copy of the value under `key`, or of `def` when the key is absent.
AMFValue rtmp_get(const amf_object_t& object, const std::string& key, const AMFValue& def);

struct RtmpEncoder {
  std::string buf;      // the encoded bytes, appended to; becomes the message payload
  std::string context;  // names the writer in error texts
};

struct RtmpDecoder {
  std::string buf;      // the message body being read
  size_t pos = 0;       // read position in buf
  int version = 0;      // 0 for AMF0, 3 once the AMF3 switch marker was read (never back)
  std::string context;  // ends every reader error text, in parentheses
  int depth = 0;  // objects currently open; bounded so a hostile body cannot exhaust the stack
};

// How deep objects may nest inside one message before the reader gives up.
constexpr int kAmfMaxDepth = 32;

class AMF_Utils {
 public:
  // Writers (AMF0). A string value over 65535 bytes goes out as an AMF0 long string (0x0C, 32-bit
  // length) rather than with a wrapped 16-bit length; an over-long key has no such form and throws
  // std::runtime_error.
  static void amf_write(RtmpEncoder& enc, const std::string& s);
  static void amf_write(RtmpEncoder& enc, const char* s);  // keeps literals from binding to bool
  static void amf_write(RtmpEncoder& enc, double n);
  static void amf_write(RtmpEncoder& enc, bool b);
  static void amf_write(RtmpEncoder& enc, const amf_object_t& object);
  static void amf_write(RtmpEncoder& enc, const AMFValue& value);
  static void amf_write_key(RtmpEncoder& enc, const std::string& s);
  static void amf_write_ecma(RtmpEncoder& enc, const amf_object_t& object);
  static void amf_write_null(RtmpEncoder& enc);
  // The head of a call without a command object: its name, transaction id and a null.
  static void amf_write_call(RtmpEncoder& enc, const char* name, double tid);
  static void amf_write_undefined(RtmpEncoder& enc);

  // An object written field by field keeps the caller's order.
  static void amf_object_begin(RtmpEncoder& enc);
  static void amf_object_write(RtmpEncoder& enc, const std::string& key, const AMFValue& value);
  static void amf_object_end(RtmpEncoder& enc);

  // Readers. Every failure is a std::runtime_error whose text ends with "(<context>)" or
  // ", <context>)"; the decoder is unusable afterwards.
  static double amf_load_number(RtmpDecoder& dec);
  static bool amf_load_boolean(RtmpDecoder& dec);
  static std::string amf_load_string(RtmpDecoder& dec);
  static std::string amf_load_key(RtmpDecoder& dec);
  static amf_object_t amf_load_object(RtmpDecoder& dec);
  static amf_object_t amf_load_ecma(RtmpDecoder& dec);
  static AMFValue amf_load(RtmpDecoder& dec);  // any supported value
};

// The next byte, not consumed.
uint8_t amf_peek_byte(RtmpDecoder& dec);
// Consumes one byte; at AMF0 a 0x11 in front of it switches the decoder to AMF3 first.
uint8_t amf_read_byte(RtmpDecoder& dec);
// The AMF3 U29 (1 to 4 bytes), not sign-extended.
int load_amf3_integer(RtmpDecoder& dec);
// AMF0 has no integer type: always throws "AMF0 does not have integers(<context>)".
void amf_write(RtmpEncoder& enc, int n);
