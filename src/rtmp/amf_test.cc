/*
 * Checks the AMF codec from both sides: writers against fixed byte sequences, tight limits and
 * guard bytes, readers against round trips and against truncated, damaged and deeply nested input.
 * SampleObject builds the value tree shared by the limit and round-trip tests, View and Str
 * convert between strings and borrowed texts, and Input holds the exact bytes a reader may touch.
 * Decoded texts point into that Input, so it has to stay alive while they are compared. Tests that
 * install their own log callback clear it before they end.
 */
#include "rtmp/amf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rtmp/log_capture_for_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Needs a position the writer really returned: a null end would not form a valid range with begin.
Bytes Encoded(char* begin, char* end) {
  return Bytes(reinterpret_cast<uint8_t*>(begin), reinterpret_cast<uint8_t*>(end));
}

// Borrows the bytes of s, which must outlive the view. An empty string gets a null pointer, the
// same form a decoded empty text has.
AmfText View(const std::string& s) {
  AmfText t;
  t.data = s.empty() ? nullptr : s.data();
  t.len = static_cast<int32_t>(s.size());
  return t;
}

// The length is tested first because an empty text has no pointer to build a string from.
std::string Str(AmfText t) { return t.len > 0 ? std::string(t.data, t.len) : std::string(); }

// Decoders get exactly the bytes given, on the heap, so any over-read trips the sanitizer.
struct Input {
  explicit Input(const Bytes& b) : data(b.begin(), b.end()) {}
  const char* p() const { return reinterpret_cast<const char*>(data.data()); }
  int size() const { return static_cast<int>(data.size()); }
  std::vector<uint8_t> data;
};

TEST(AmfEncode, EmptyContainersHaveTheirFixedForms) {
  char buf[16];
  AmfObject empty;
  // Marker 3, then the object end: an empty name (length 0 0) followed by 9. The ECMA array below
  // puts a four-byte count before the same ending, while the strict array stops after its count.
  EXPECT_EQ(Encoded(buf, AMF_Encode(empty, buf, buf + sizeof(buf))), (Bytes{3, 0, 0, 9}));
  EXPECT_EQ(Encoded(buf, AMF_EncodeEcmaArray(empty, buf, buf + sizeof(buf))),
            (Bytes{8, 0, 0, 0, 0, 0, 0, 9}));
  EXPECT_EQ(Encoded(buf, AMF_EncodeArray(empty, buf, buf + sizeof(buf))),
            (Bytes{0x0A, 0, 0, 0, 0}));
}

TEST(AmfEncode, StringSwitchesToLongFormAbove65535Bytes) {
  for (size_t len : {size_t{65535}, size_t{65536}}) {
    std::string text(len, 'k');
    // Room for the long form: one marker byte, four length bytes and the text. The short form uses
    // two bytes fewer.
    std::vector<char> buf(len + 5);
    char* end = AMF_EncodeString(buf.data(), buf.data() + buf.size(), View(text));
    ASSERT_NE(end, nullptr) << len;
    if (len == 65535) {
      EXPECT_EQ(buf[0], kAmfString);
      EXPECT_EQ(AMF_DecodeInt16(&buf[1]), 65535);
      EXPECT_EQ(end - buf.data(), static_cast<long>(len + 3));
    } else {
      EXPECT_EQ(buf[0], kAmfLongString);
      EXPECT_EQ(AMF_DecodeInt32(&buf[1]), 65536u);
      EXPECT_EQ(end - buf.data(), static_cast<long>(len + 5));
      // A long string reads back as a plain string.
      AmfProperty prop;
      EXPECT_EQ(AMFProp_Decode(&prop, buf.data(), static_cast<int>(len + 5), false),
                static_cast<int>(len + 5));
      EXPECT_EQ(prop.type, kAmfString);
      EXPECT_EQ(prop.text.len, 65536);
    }
    // One byte less room than the rule asks for: refused.
    EXPECT_EQ(AMF_EncodeString(buf.data(), buf.data() + len + 4, View(text)), nullptr);
  }
}

// The object keeps a view of app, so the caller's string must outlive the result. The other texts
// are literals and last for the whole program.
AmfObject SampleObject(const std::string& app) {
  AmfObject inner;
  inner.props.push_back(AmfMakeNumber(AmfTextOf("w"), 1280));
  AmfObject list;
  // Elements of a strict array are written without names, so these stay empty and are found by
  // position.
  list.props.push_back(AmfMakeNumber(AmfText(), 1));
  list.props.push_back(AmfMakeString(AmfText(), AmfTextOf("two")));
  AmfObject ecma;
  ecma.props.push_back(AmfMakeBoolean(AmfTextOf("on"), true));
  AmfObject obj;
  obj.props.push_back(AmfMakeString(AmfTextOf("app"), View(app)));
  obj.props.push_back(AmfMakeNumber(AmfTextOf("n"), -2.5));
  obj.props.push_back(AmfMakeBoolean(AmfTextOf("b"), false));
  obj.props.push_back(AmfMakeObject(AmfTextOf("inner"), inner));
  obj.props.push_back(AmfMakeObject(AmfTextOf("list"), list, kAmfStrictArray));
  obj.props.push_back(AmfMakeObject(AmfTextOf("ecma"), ecma, kAmfEcmaArray));
  return obj;
}

TEST(AmfEncode, WritersNeverPassTheEndTheyAreGiven) {
  const std::string app = "live";
  AmfObject obj = SampleObject(app);
  char full[512];
  char* full_end = AMF_Encode(obj, full, full + sizeof(full));
  ASSERT_NE(full_end, nullptr);
  const long needed = full_end - full;
  for (long room = 0; room < needed; ++room) {
    // The writer is told about room bytes only; the eight bytes of 0x5A behind them reveal a write
    // past its end.
    std::vector<char> buf(room + 8, '\x5A');
    char* end = AMF_Encode(obj, buf.data(), buf.data() + room);
    // A result other than null is accepted for a short buffer, as long as the position lies within
    // the room.
    if (end != nullptr) {
      EXPECT_LE(end - buf.data(), room);
    }
    for (int i = 0; i < 8; ++i) ASSERT_EQ(buf[room + i], '\x5A') << "room " << room;
  }
}

TEST(AmfDecode, RoundTripsEveryWrittenType) {
  const std::string app = "live/app";
  AmfObject obj = SampleObject(app);
  char buf[512];
  char* end = AMF_Encode(obj, buf, buf + sizeof(buf));
  ASSERT_NE(end, nullptr);
  Input in(Bytes(buf, end));
  AmfProperty prop;
  // AMF_Encode puts the object marker first, so its output reads back as one unnamed value, and
  // every byte has to be used.
  ASSERT_EQ(AMFProp_Decode(&prop, in.p(), in.size(), false), in.size());
  ASSERT_EQ(prop.type, kAmfObject);
  const AmfObject& got = prop.object;
  ASSERT_EQ(got.props.size(), 6u);
  EXPECT_EQ(Str(AMF_GetProp(got, AmfTextOf("app"), -1).text), app);
  EXPECT_EQ(AMF_GetProp(got, AmfTextOf("n"), -1).number, -2.5);
  EXPECT_EQ(AMF_GetProp(got, AmfTextOf("b"), -1).type, kAmfBoolean);
  EXPECT_EQ(AMF_GetProp(got, AmfTextOf("b"), -1).number, 0.0);
  const AmfProperty& list = AMF_GetProp(got, AmfTextOf("list"), -1);
  ASSERT_EQ(list.type, kAmfStrictArray);
  ASSERT_EQ(list.object.props.size(), 2u);
  EXPECT_EQ(Str(list.object.props[1].text), "two");
  AmfProperty found;
  // "w" exists only inside "inner", and "on" only inside "ecma", so both lookups have to descend
  // below the top level.
  ASSERT_TRUE(AMF_FindFirstMatchingProperty(got, AmfTextOf("w"), &found));
  EXPECT_EQ(found.number, 1280);
  ASSERT_TRUE(AMF_FindFirstMatchingProperty(got, AmfTextOf("on"), &found));
  EXPECT_EQ(found.number, 1.0);
  ASSERT_TRUE(AMF_FindPrefixProperty(got, AmfTextOf("inn"), &found));
  EXPECT_EQ(Str(found.name), "inner");
  // A truncated object reads what it holds (a missing end marker is allowed) and stays
  // inside its input.
  for (int n = 0; n < in.size(); ++n) {
    // Decoding into prop again invalidates what got and list refer to, and its texts die with cut
    // at the end of each pass. Use none of them after this loop. A result of -1 also passes the
    // check.
    Input cut(Bytes(buf, buf + n));
    EXPECT_LE(AMFProp_Decode(&prop, cut.p(), cut.size(), false), n);
  }
}

TEST(AmfDecode, ObjectEndAloneIsAnEmptyObject) {
  Input in(Bytes{0, 0, 9});
  AmfObject obj;
  EXPECT_EQ(AMF_DecodeObject(&obj, in.p(), in.size(), true), 3);
  EXPECT_TRUE(obj.props.empty());
}

TEST(AmfDecode, RecoversInsideAnObjectAtTheNextEndMarker) {
  LogCapture log;
  // {"a": 1.0, "b": <marker 0x04, reserved>, 2 junk bytes} then the end marker.
  Bytes b = {0, 1, 'a', 0, 0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0, 1, 'b', 0x04, 0xEE, 0xEE, 0, 0, 9};
  Input in(b);
  AmfObject obj;
  EXPECT_EQ(AMF_DecodeObject(&obj, in.p(), in.size(), true), in.size());
  ASSERT_EQ(obj.props.size(), 1u);
  EXPECT_EQ(obj.props[0].number, 1.0);
  // One line per byte skipped from the failed property to the end marker.
  EXPECT_EQ(log.Count("DECODING ERROR, IGNORING BYTES UNTIL NEXT KNOWN PATTERN!"), 6);
  // Without an end marker after the failure the object fails.
  Input open(Bytes(b.begin(), b.end() - 3));
  EXPECT_EQ(AMF_DecodeObject(&obj, open.p(), open.size(), true), -1);
}

TEST(AmfDecode, UndefinedAndUnsupportedReadAsNull) {
  for (uint8_t marker : {kAmfNull, kAmfUndefined, kAmfUnsupported}) {
    Input in(Bytes{marker});
    AmfProperty prop;
    EXPECT_EQ(AMFProp_Decode(&prop, in.p(), 1, false), 1);
    EXPECT_EQ(prop.type, kAmfNull);
  }
}

TEST(AmfDecode, RefusesMarkersWithoutAValue) {
  for (int marker : {0x04, 0x07, 0x09, 0x0E, 0x10, 0x12, 0xFF}) {
    // Nine bytes follow the marker, enough for a number, so a refusal comes from the marker and
    // not from input that is too short.
    Input in(Bytes{static_cast<uint8_t>(marker), 0, 0, 0, 0, 0, 0, 0, 0, 0});
    AmfProperty prop;
    EXPECT_EQ(AMFProp_Decode(&prop, in.p(), in.size(), false), -1) << int(marker);
  }
}

// An object without properties counts as 1, and so does the unused object field of a scalar. An
// object holding a single null therefore measures 2.
int Depth(const AmfObject& obj) {
  int deepest = 0;
  for (const AmfProperty& p : obj.props) deepest = std::max(deepest, Depth(p.object));
  return deepest + 1;
}

TEST(AmfDecode, NestingIsCapped) {
  // Objects nested deeper than the cap are skipped like any undecodable value, without
  // exhausting the stack; the same shape within the cap decodes whole.
  RTMP_LogSetCallback([](int, const char*, va_list) {});  // one line per skipped byte
  for (int depth : {kAmfMaxNesting - 1, 10000}) {
    Bytes b;
    // Each level is an object marker and the name "x", whose value is the next level. The null is
    // the innermost value, and the end markers then close the levels one by one.
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0x03, 0, 1, 'x'});
    b.push_back(0x05);
    for (int i = 0; i < depth; ++i) b.insert(b.end(), {0, 0, 9});
    Input in(b);
    AmfProperty prop;
    int used = AMFProp_Decode(&prop, in.p(), in.size(), false);
    if (depth < kAmfMaxNesting) {
      EXPECT_EQ(used, in.size());
      EXPECT_EQ(Depth(prop.object), depth + 1);  // the innermost holds the null
    } else {
      EXPECT_GT(used, 0);
      EXPECT_LE(used, in.size());
      EXPECT_LE(Depth(prop.object), kAmfMaxNesting + 1);
    }
  }
  // EXPECT does not leave the test early, so this line is reached after a failure too. An ASSERT
  // in the loop could leave the silent callback installed for later tests.
  RTMP_LogSetCallback(nullptr);
}

TEST(AmfDecode, WorkIsBoundedOnNestedRecovery) {
  // Found by fuzzing: nested objects and strict arrays whose failures each skip ahead to an
  // end marker, so that every level decodes the rest of the input again. Without a bound
  // the time grows exponentially with the nesting.
  std::ifstream file(MORVO_TESTDATA_DIR "/rtmp/amf_nested_recovery.bin", std::ios::binary);
  ASSERT_TRUE(file.good());
  // The parentheses around the first argument keep this from being parsed as a function
  // declaration.
  Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Input in(Bytes(data.begin() + 1, data.end()));  // the first byte chose the fuzzed reader
  // A lambda without captures can still use a static local. The separate assignment clears the
  // count when the test runs more than once in a process.
  static int abandoned;
  abandoned = 0;
  RTMP_LogSetCallback([](int, const char* format, va_list) {
    // Matches the unformatted message, so the arguments are not needed.
    abandoned += strstr(format, "too complex") != nullptr;
  });
  AmfObject obj;
  const int used = AMF_DecodeObject(&obj, in.p(), in.size(), false);
  RTMP_LogSetCallback(nullptr);
  EXPECT_LE(used, in.size());
  // Exactly one message: giving up must end the whole decode, not be reported again by each
  // enclosing level.
  EXPECT_EQ(abandoned, 1);
  // A long flat object is well within the bound.
  Bytes flat = {0x03};
  for (int i = 0; i < 5000; ++i) flat.insert(flat.end(), {0, 1, 'x', 0x05});
  flat.insert(flat.end(), {0, 0, 9});
  Input flat_in(flat);
  AmfProperty prop;
  EXPECT_EQ(AMFProp_Decode(&prop, flat_in.p(), flat_in.size(), false), flat_in.size());
  EXPECT_EQ(prop.object.props.size(), 5000u);
}

TEST(AmfDecode, StrictArrayWithForgedCountFails) {
  // The count bytes give 4294967295, which is -1 in a 32-bit int, but only two null values follow.
  Input in(Bytes{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x05, 0x05});
  AmfProperty prop;
  EXPECT_EQ(AMFProp_Decode(&prop, in.p(), in.size(), false), -1);
}

TEST(AmfDecode, LookupOfAMissingNameYieldsTheInvalidProperty) {
  AmfObject obj;
  obj.props.push_back(AmfMakeNumber(AmfTextOf("x"), 1));
  const AmfProperty& missing = AMF_GetProp(obj, AmfTextOf("y"), -1);
  EXPECT_EQ(missing.type, kAmfInvalid);
  EXPECT_EQ(missing.name.len, 0);
  // Index 5 is past the single property. Comparing addresses shows that the shared invalid
  // property itself is returned, not a copy.
  EXPECT_EQ(&AMF_GetProp(obj, AmfText(), 5), &AmfInvalidProperty());
}

TEST(Amf3, IntegersUseOneToFourBytes) {
  // The first three bytes carry seven bits each and a flag for more, the fourth all eight bits. So
  // 0x81 0x00 is 1 * 128 + 0. With four bytes of 0xFF all 29 bits are set, and 536870911 -
  // 536870912 gives -1; 0x0FFFFFFF is the largest positive value.
  struct Case {
    Bytes in;
    int used;
    int32_t value;
  } cases[] = {
      {{0x7F}, 1, 127},
      {{0x81, 0x00}, 2, 128},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4, -1},
      {{0x80, 0x80, 0x80, 0x80}, 4, 128},
      {{0xBF, 0xFF, 0xFF, 0xFF}, 4, 0x0FFFFFFF},
      {{0x81}, -1, 0},
      {{0x80, 0x80, 0x80}, -1, 0},
  };
  for (const Case& c : cases) {
    Input in(c.in);
    int32_t value = 0;
    EXPECT_EQ(AMF3ReadInteger(in.p(), in.size(), &value), c.used);
    // Failing rows end while the flag still announces another byte; their value of 0 is a filler
    // and is not compared.
    if (c.used > 0) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(Amf3, ObjectBehindTheAmf0MarkerDecodes) {
  // 0x11, object, traits inline+dynamic with one sealed member "a", class "", a = int 5,
  // dynamic member "s" = "hi", then the empty name.
  Bytes b = {0x11, 0x0A, 0x1B, 0x01, 0x03, 'a', 0x04, 0x05, 0x03, 's', 0x06, 0x05, 'h', 'i', 0x01};
  // 0x1B is 11011 in binary: inline object, inline traits, not externalizable, dynamic, and a
  // count of 1 in the bits above. String headers hold twice the length plus one, so 0x03 announces
  // one byte, 0x05 two, and 0x01 the empty text.
  Input in(b);
  AmfProperty prop;
  ASSERT_EQ(AMFProp_Decode(&prop, in.p(), in.size(), false), in.size());
  ASSERT_EQ(prop.type, kAmfObject);
  ASSERT_EQ(prop.object.props.size(), 2u);
  EXPECT_EQ(Str(prop.object.props[0].name), "a");
  EXPECT_EQ(prop.object.props[0].number, 5);
  EXPECT_EQ(Str(prop.object.props[1].name), "s");
  EXPECT_EQ(Str(prop.object.props[1].text), "hi");
  for (int n = 1; n < in.size() - 1; ++n) {
    Input cut(Bytes(b.begin(), b.begin() + n));
    // A new property for each cut, so no text from an earlier, freed input is carried along.
    AmfProperty p;
    AMFProp_Decode(&p, cut.p(), cut.size(), false);  // must stay inside its input
  }
}

TEST(AmfLog, MetadataListsNamedValuesAndUnnamedObjectContents) {
  AmfObject inner;
  inner.props.push_back(AmfMakeNumber(AmfTextOf("width"), 640));
  AmfObject meta;
  meta.props.push_back(AmfMakeString(AmfText(), AmfTextOf("onMetaData")));
  // The unnamed array gets no line of its own, but its named contents are listed; the unnamed
  // string before it is left out altogether.
  meta.props.push_back(AmfMakeObject(AmfText(), inner, kAmfEcmaArray));
  meta.props.push_back(AmfMakeString(AmfTextOf("title"), AmfTextOf("x\n")));
  LogCapture log;
  AMF_LogMetadata(meta);
  EXPECT_FALSE(log.Contains("onMetaData"));
  EXPECT_TRUE(log.Contains("  width                 640.00")) << log.All();
  EXPECT_TRUE(log.Contains("  title                 x")) << log.All();
  // The line break inside the title must not reach the log, where it would split the entry.
  EXPECT_FALSE(log.Contains("x\n"));
}

}  // namespace
