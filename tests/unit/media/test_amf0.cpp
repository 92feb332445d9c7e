/*
 * Tests the AMF0 codec and its AMF3 command-value path against exact bytes, round trips and exact
 * error texts. Values are written through an RtmpEncoder and compared byte for byte, then loaded
 * back through an RtmpDecoder and compared with a deep equality. Malformed, truncated and
 * over-deep inputs must raise a runtime_error whose text ends in the decoder's context. A decoder
 * advances pos as it reads, so several values are loaded from one decoder in order. AMFValue
 * copies, moves and kind-checked accessors are also covered, and a seeded fuzz loop ends the file.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "media/amf0.h"

namespace {

// Each int is narrowed to one char, so 0..255 give that raw byte (0xFF gives byte 0xFF), which
// keeps the hex tables readable.
std::string B(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The context "ctx" is what every expected error text ends with, as in "(ctx)". The
// Amf3CommandValues cases pass version 3 so that amf_load reads AMF3 markers from the first byte.
RtmpDecoder decoder(const std::string& bytes, int version = 0) {
  RtmpDecoder d;
  d.buf = bytes;
  d.version = version;
  d.context = "ctx";
  return d;
}

// Deep equality: the codec under test has no operator== of its own.
bool same(const AMFValue& a, const AMFValue& b) {
  // Kinds are compared first, so an integer 7 never equals the number 7.0. This is why the
  // round-trip test expects AMFValue(7.0) back.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case AMF_NUMBER:
      return a.as_number() == b.as_number();
    case AMF_INTEGER:
      return a.as_integer() == b.as_integer();
    case AMF_BOOLEAN:
      return a.as_boolean() == b.as_boolean();
    case AMF_STRING:
      return a.as_string() == b.as_string();
    case AMF_OBJECT: {
      // Both maps are walked in step, so two objects match only when their iteration order yields
      // the same keys pairwise; equal sizes keep j inside y.
      amf_object_t x = a.as_object(), y = b.as_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same(i->second, j->second)) return false;
      return true;
    }
    // Null, undefined and ECMA-array kinds carry nothing compared here, so matching kinds count as
    // equal.
    default:
      return true;
  }
}

// Returns only the bytes the callback wrote. The "ctx" context makes writer errors end in "(ctx)".
std::string encode(const std::function<void(RtmpEncoder&)>& write) {
  RtmpEncoder enc;
  enc.context = "ctx";
  write(enc);
  return enc.buf;
}

TEST(AmfWriter, WritesAmf0Bytes) {
  struct Case {
    const char* name;
    std::function<void(RtmpEncoder&)> write;
    std::string bytes;
  };
  // "b" is inserted before "a", yet the expected bytes put "a" first: the object is written in key
  // order, not insertion order.
  amf_object_t obj;
  obj["b"] = AMFValue(AMF_NULL);
  obj["a"] = AMFValue(1.0);
  const Case cases[] = {
      {"string", [](RtmpEncoder& e) { AMF_Utils::amf_write(e, "app"); },
       B({2, 0, 3, 'a', 'p', 'p'})},
      {"number", [](RtmpEncoder& e) { AMF_Utils::amf_write(e, 1.0); },
       B({0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0})},
      {"true", [](RtmpEncoder& e) { AMF_Utils::amf_write(e, true); }, B({1, 1})},
      {"false", [](RtmpEncoder& e) { AMF_Utils::amf_write(e, false); }, B({1, 0})},
      {"null", [](RtmpEncoder& e) { AMF_Utils::amf_write_null(e); }, B({5})},
      {"undefined", [](RtmpEncoder& e) { AMF_Utils::amf_write_undefined(e); }, B({6})},
      {"integer as number", [](RtmpEncoder& e) { AMF_Utils::amf_write(e, AMFValue(2)); },
       B({0, 0x40, 0, 0, 0, 0, 0, 0, 0})},
      {"object in key order", [&](RtmpEncoder& e) { AMF_Utils::amf_write(e, obj); },
       B({3, 0, 1, 'a', 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 1, 'b', 5, 0, 0, 9})},
      {"ecma with zero count", [&](RtmpEncoder& e) { AMF_Utils::amf_write_ecma(e, obj); },
       B({8, 0, 0, 0, 0, 0, 1, 'a', 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 1, 'b', 5, 0, 0, 9})},
      {"ecma-kind value", [](RtmpEncoder& e) { AMF_Utils::amf_write(e, AMFValue(AMF_ECMA_ARRAY)); },
       B({8, 0, 0, 0, 0, 0, 0, 9})},
      {"object field by field keeps order",
       [](RtmpEncoder& e) {
         // Writing field by field bypasses the map, so "z" stays ahead of "a". The end call
         // supplies the empty key and the 09 end marker.
         AMF_Utils::amf_object_begin(e);
         AMF_Utils::amf_object_write(e, "z", "v");
         AMF_Utils::amf_object_write(e, "a", true);
         AMF_Utils::amf_object_end(e);
       },
       B({3, 0, 1, 'z', 2, 0, 1, 'v', 0, 1, 'a', 1, 1, 0, 0, 9})},
  };
  // The case name is streamed into the failure message, so a mismatch names its row.
  for (const auto& c : cases) EXPECT_EQ(encode(c.write), c.bytes) << c.name;
}

TEST(AmfWriter, OverlongValuesAreNeverWrittenWithAWrappedLength) {
  // 70000 is past the 16-bit length limit of 65535, so the string switches to marker 0x0C with a
  // 32-bit length: 0x00011170 = 70000.
  std::string big(70000, 'x');
  std::string bytes = encode([&](RtmpEncoder& e) { AMF_Utils::amf_write(e, big); });
  ASSERT_EQ(bytes.size(), 5 + big.size());
  EXPECT_EQ(bytes.substr(0, 5), B({0x0C, 0, 1, 0x11, 0x70}));  // long string, 32-bit length

  RtmpEncoder enc;
  enc.context = "ctx";
  // Keys have no long form, so a 70000-byte key throws rather than being written with a cut
  // length.
  EXPECT_THROW(AMF_Utils::amf_write_key(enc, big), std::runtime_error);
  try {
    // A plain int picks an overload that refuses integers. Its text ends with the encoder's
    // context.
    amf_write(enc, 5);
    FAIL() << "integers have no AMF0 form";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AMF0 does not have integers(ctx)");
  }
}

TEST(AmfRoundTrip, EveryValueKindSurvives) {
  amf_object_t inner;
  inner["deep"] = AMFValue("x");
  amf_object_t obj;
  obj["num"] = AMFValue(-2.5);
  obj["bool"] = AMFValue(true);
  // The explicit length of 8 keeps the embedded NUL, which checks that lengths, not terminators,
  // bound strings.
  obj["str"] = AMFValue(std::string("with\0nul", 8));
  obj["empty"] = AMFValue("");
  obj["null"] = AMFValue(AMF_NULL);
  obj["undef"] = AMFValue(AMF_UNDEFINED);
  obj["obj"] = AMFValue(inner);
  const AMFValue values[] = {
      AMFValue(0.0),      AMFValue(1e300),         AMFValue(false), AMFValue("onMetaData"),
      AMFValue(AMF_NULL), AMFValue(AMF_UNDEFINED), AMFValue(obj),   AMFValue(amf_object_t())};
  for (const auto& v : values) {
    std::string bytes = encode([&](RtmpEncoder& e) { AMF_Utils::amf_write(e, v); });
    RtmpDecoder d = decoder(bytes);
    AMFValue back = AMF_Utils::amf_load(d);
    EXPECT_TRUE(same(v, back)) << "kind " << v.type();
    // pos landing on the end proves each load consumed its value exactly, with no byte left over
    // or read past.
    EXPECT_EQ(d.pos, bytes.size());
  }

  // Integers travel as numbers; ECMA arrays come back as objects.
  RtmpDecoder d = decoder(encode([](RtmpEncoder& e) {
    // AMFValue(7) is written with the number marker, as the "integer as number" case shows, so it
    // loads back as 7.0.
    AMF_Utils::amf_write(e, AMFValue(7));
    AMF_Utils::amf_write_ecma(e, {{"k", AMFValue(1.0)}});
  }));
  EXPECT_TRUE(same(AMF_Utils::amf_load(d), AMFValue(7.0)));
  EXPECT_TRUE(same(AMF_Utils::amf_load(d), AMFValue(amf_object_t{{"k", AMFValue(1.0)}})));
}

TEST(AmfReader, TypedReadersAndObjects) {
  // 0x4014... is 5.0 as a big-endian double and 0x41F0... is 2^32. Reading both checks that all
  // eight bytes are used.
  RtmpDecoder d = decoder(B({0, 0x40, 0x14, 0, 0, 0, 0, 0, 0,     // 5.0
                             1, 7,                                // boolean, any non-zero is true
                             0, 0x41, 0xF0, 0, 0, 0, 0, 0, 0}));  // 2^32
  EXPECT_EQ(AMF_Utils::amf_load_number(d), 5.0);
  EXPECT_TRUE(AMF_Utils::amf_load_boolean(d));
  EXPECT_EQ(AMF_Utils::amf_load_number(d), 4294967296.0);
  EXPECT_EQ(d.pos, d.buf.size());

  // ECMA count is ignored; a repeated key keeps its first value.
  RtmpDecoder e = decoder(
      B({8, 0, 0, 0, 5, 0, 1, 'a', 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 1, 'a', 1, 1, 0, 0, 9}));
  amf_object_t obj = AMF_Utils::amf_load(e).as_object();
  ASSERT_EQ(obj.size(), 1u);
  EXPECT_EQ(obj["a"].as_number(), 1.0);
}

// Marker 0x11 switches the decoder to AMF3 for the rest of the buffer. It sets version to 3 and
// logs a line to stderr. Then 6 is an AMF3 string and 7 = (3 << 1) | 1 marks an inline string of
// length 3.
TEST(AmfReader, Amf3CommandValues) {
  testing::internal::CaptureStderr();
  RtmpDecoder s = decoder(B({0x11, 6, 7, 'a', 'b', 'c'}));
  EXPECT_EQ(AMF_Utils::amf_load_string(s), "abc");
  EXPECT_EQ(s.version, 3);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("entering AMF3 mode"), std::string::npos);

  struct Case {
    std::string bytes;
    AMFValue expect;
  };
  // AMF3 integers use 7 bits per byte while the high bit is set, and a fourth byte gives all 8
  // bits. 0x81 0x00 is (1 << 7) | 0 = 128, and four 0xFF bytes give 7+7+7+8 = 29 bits. String 5 is
  // (2 << 1) | 1, an inline string of length 2.
  const Case cases[] = {
      {B({4, 0x7F}), AMFValue(127)},
      {B({4, 0x81, 0}), AMFValue(128)},
      {B({4, 0xFF, 0xFF, 0xFF, 0xFF}), AMFValue(0x1FFFFFFF)},  // four bytes, not sign-extended
      {B({5, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0}), AMFValue(1.0)},
      {B({2}), AMFValue(false)},
      {B({3}), AMFValue(true)},
      {B({1}), AMFValue(AMF_NULL)},
      {B({0}), AMFValue(AMF_UNDEFINED)},
      {B({6, 5, 'h', 'i'}), AMFValue("hi")},
      {B({6, 1}), AMFValue("")},
  };
  for (const auto& c : cases) {
    RtmpDecoder d = decoder(c.bytes, 3);
    EXPECT_TRUE(same(AMF_Utils::amf_load(d), c.expect)) << testing::PrintToString(c.bytes);
    EXPECT_EQ(d.pos, c.bytes.size());
  }
  // load_amf3_integer reads the variable-length integer with no marker in front.
  RtmpDecoder i = decoder(B({0x81, 0}), 3);
  EXPECT_EQ(load_amf3_integer(i), 128);
}

TEST(AmfReader, ErrorsNameTheFaultAndEndWithTheContext) {
  using Reader = std::function<void(RtmpDecoder&)>;
  const Reader load = [](RtmpDecoder& d) { AMF_Utils::amf_load(d); };
  const Reader str = [](RtmpDecoder& d) { AMF_Utils::amf_load_string(d); };
  const Reader num = [](RtmpDecoder& d) { AMF_Utils::amf_load_number(d); };
  const Reader obj = [](RtmpDecoder& d) { AMF_Utils::amf_load_object(d); };
  const Reader ecma = [](RtmpDecoder& d) { AMF_Utils::amf_load_ecma(d); };
  const Reader boolean = [](RtmpDecoder& d) { AMF_Utils::amf_load_boolean(d); };
  struct Case {
    std::string bytes;
    int version;
    Reader read;
    const char* text;
  };
  // The parenthesised word names the stage that ran short. For example, {2,0,5,'a'} has a whole
  // length of 5 but only one byte, giving "data1". Likewise 0xFFFF as a key length overruns in
  // "key1". Unsupported markers print as two lowercase hex digits.
  const Case cases[] = {
      {"", 0, load, "not enough data(peek, ctx)"},
      {"", 0, str, "not enough data(byte, ctx)"},
      {B({2, 0}), 0, str, "not enough data(string, ctx)"},
      {B({2, 0, 5, 'a'}), 0, str, "not enough data1(string, ctx)"},
      {B({6, 0x7F, 'a'}), 3, str, "not enough data1(string, ctx)"},
      {B({6, 0x81}), 3, str, "not enough data(integer, ctx)"},
      {B({5}), 0, str, "expected a string0(ctx)"},
      {B({2}), 3, str, "expected a string3(ctx)"},
      {B({2, 0}), 0, num, "expected a number(ctx)"},
      {B({0, 0x3F, 0xF0}), 0, num, "not enough data(number, ctx)"},
      {B({5, 0x3F}), 3, load, "not enough data(number, ctx)"},
      {B({2}), 0, boolean, "expected a boolean(ctx)"},
      {B({1}), 0, boolean, "not enough data(boolean, ctx)"},
      {B({3, 0}), 0, obj, "not enough data(key0, ctx)"},
      {B({3, 0xFF, 0xFF, 'a'}), 0, obj, "not enough data(key1, ctx)"},
      {B({3, 0, 0, 8}), 0, obj, "expected object end(ctx)"},
      {B({8, 0, 0}), 0, ecma, "not enough data(ecma, ctx)"},
      {B({8, 0, 0, 0, 0, 0, 0, 5}), 0, ecma, "expected object end(ecma, ctx)"},
      {B({4}), 0, load, "unsupported AMF0 type: 04(ctx)"},
      {B({0x11, 2}), 0, load, "unsupported AMF0 type: 11(ctx)"},
      {B({0x0A, 0x0B}), 3, load, "expected an object(ctx)"},      // AMF3 object
      {B({0x09, 0x01}), 3, load, "expected an ECMA array(ctx)"},  // AMF3 array
      {B({0x0C}), 3, load, "unsupported AMF3 type: 0c(ctx)"},
      {B({0x08}), 3, load, "unsupported AMF3 type: 08(ctx)"},
  };
  for (const auto& c : cases) {
    RtmpDecoder d = decoder(c.bytes, c.version);
    try {
      c.read(d);
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST(AmfReader, NestingIsBounded) {
  // depth objects: each opens 03 and key "k"; the innermost holds null; then each closes.
  auto build = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += B({3, 0, 1, 'k'});
    s += B({5});
    for (int i = 0; i < depth; ++i) s += B({0, 0, 9});
    return s;
  };
  // Exactly kAmfMaxDepth levels load in full. 100000 levels must end in the nesting error, not in
  // 100000 nested reads.
  RtmpDecoder ok = decoder(build(kAmfMaxDepth));
  EXPECT_NO_THROW(AMF_Utils::amf_load(ok));
  EXPECT_EQ(ok.pos, ok.buf.size());

  RtmpDecoder deep = decoder(build(100000));
  try {
    AMF_Utils::amf_load(deep);
    FAIL() << "nesting past the bound was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "AMF nesting too deep(ctx)");
  }
}

TEST(AmfValue, CopiesAreDeepAndAccessorsGuardTheKind) {
  AMFValue original(amf_object_t{{"s", AMFValue("text")}});
  AMFValue copy(original);
  AMFValue assigned("x");
  assigned = original;
  original = AMFValue(3);  // frees the old map: the copies must not share it
  EXPECT_EQ(copy.as_object()["s"].as_string(), "text");
  EXPECT_EQ(assigned.as_object()["s"].as_string(), "text");
  // Self-assignment must keep the map instead of freeing it before copying.
  assigned = assigned;
  EXPECT_EQ(assigned.as_object().size(), 1u);
  AMFValue moved(std::move(copy));
  // A moved-from value is left as null.
  EXPECT_EQ(copy.type(), AMF_NULL);
  EXPECT_EQ(moved.type(), AMF_OBJECT);

  amf_object_t map{{"a", AMFValue(1.0)}};
  // rtmp_get returns the stored value when the key exists and the given default otherwise.
  EXPECT_EQ(rtmp_get(map, "a", AMFValue(AMF_NULL)).as_number(), 1.0);
  EXPECT_EQ(rtmp_get(map, "b", AMFValue("dflt")).as_string(), "dflt");
  EXPECT_EQ(AMFValue(AMF_ECMA_ARRAY).type(), AMF_ECMA_ARRAY);

  // Each accessor asserts the kind it serves, so reading the wrong kind aborts with the failed
  // condition in the message.
  EXPECT_DEATH(AMFValue(1.0).as_string(), "m_type == AMF_STRING");
  EXPECT_DEATH(AMFValue("s").as_number(), "m_type == AMF_NUMBER");
  EXPECT_DEATH(AMFValue{AMF_STRING}, "\"0\"");
}

// Random and cut-short bodies must end in a runtime_error or a clean read, never anything else.
TEST(AmfFuzz, RandomAndTruncatedInputFailCleanly) {
  testing::internal::CaptureStderr();  // "entering AMF3 mode" lines
  // A fixed seed makes every run draw the same 3000 inputs, so a failure can be repeated.
  std::mt19937 rng(1234);
  auto drain = [](RtmpDecoder& d) {
    try {
      while (d.pos < d.buf.size()) AMF_Utils::amf_load(d);
    } catch (const std::runtime_error&) {
    }
  };
  const std::string markers = B({0, 1, 2, 3, 4, 5, 6, 8, 9, 0x0A, 0x11});
  for (int iter = 0; iter < 3000; ++iter) {
    // Lengths are 0..63. Every byte is then drawn mostly from markers and small values, so lengths
    // stay short enough to be satisfied.
    std::string s(rng() % 64, '\0');
    for (auto& c : s) {
      // Bias toward markers and small lengths so objects and strings get deep into the reader.
      c = static_cast<char>(rng() % 3 == 0 ? markers[rng() % markers.size()]
                            : rng() % 4    ? rng() % 8
                                           : rng());
    }
    // Odd iterations start in AMF3 mode and even ones in AMF0, so both readers see the same
    // distribution.
    RtmpDecoder d = decoder(s, iter % 2 ? 3 : 0);
    drain(d);
    // A fresh decoder over the same bytes runs the typed readers in sequence, which reach code
    // paths amf_load does not.
    RtmpDecoder k = decoder(s);
    try {
      AMF_Utils::amf_load_string(k);
      AMF_Utils::amf_load_number(k);
      AMF_Utils::amf_load_object(k);
    } catch (const std::runtime_error&) {
    }
  }

  amf_object_t meta{{"width", AMFValue(1280.0)},
                    {"encoder", AMFValue("x")},
                    {"nested", AMFValue(amf_object_t{{"t", AMFValue(true)}})}};
  std::string full = encode([&](RtmpEncoder& e) {
    AMF_Utils::amf_write(e, "@setDataFrame");
    AMF_Utils::amf_write_ecma(e, meta);
  });
  // Every strict prefix of a full @setDataFrame message must throw, n = 0 included, because the
  // second value can never complete.
  for (size_t n = 0; n < full.size(); ++n) {
    RtmpDecoder d = decoder(full.substr(0, n));
    EXPECT_THROW(
        {
          AMF_Utils::amf_load(d);
          AMF_Utils::amf_load(d);
        },
        std::runtime_error)
        << "prefix " << n;
  }
  // Ends the stderr capture. The text is discarded.
  testing::internal::GetCapturedStderr();
}

}  // namespace
