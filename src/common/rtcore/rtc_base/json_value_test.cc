/*
 * Checks the JSON functions through their public interface, mostly by parsing a text, writing it
 * back and comparing the result. Tables of inputs cover formats and refusals, generated documents
 * probe the size and depth limits, and hand-built trees check ownership and replacement. Roots are
 * mostly held in a smart pointer that frees the whole tree, so values added to a container must
 * not be freed separately.
 */
#include "common/rtcore/rtc_base/json_value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>

namespace {

// Lets unique_ptr release a tree through the library, since the values come from calloc and must
// not be deleted.
struct ValueDeleter {
  void operator()(JsonValue* value) const { JsonValueFree(value); }
};
using ValuePtr = std::unique_ptr<JsonValue, ValueDeleter>;

// Passed as a C string, so the parser sees nothing after a zero byte in `text`.
ValuePtr Parse(const std::string& text) { return ValuePtr(JsonParseText(text.c_str())); }

// Copies the text so that the malloc'ed one can be freed here; the marker makes a failed write
// show up as a plain mismatch.
std::string Write(const JsonValue* value) {
  char* text = JsonWriteToText(value);
  if (!text) return "<null>";
  std::string result(text);
  JsonFreeText(text);
  return result;
}

// Parses and writes back; "<fail>" when the parse fails.
std::string RoundTrip(const std::string& text) {
  ValuePtr value = Parse(text);
  return value ? Write(value.get()) : "<fail>";
}

// Nested(2, "1") gives [[1]].
std::string Nested(int depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Names are distinct, as duplicates would make the parse fail for another reason than size. A
// count of 2 gives {"k0":0,"k1":0}.
std::string ObjectWithMembers(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  return text + "}";
}

std::string ArrayWithItems(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) text += i ? ",1" : "1";
  return text + "]";
}

TEST(JsonValueTest, ParsesAndWritesDocumentsCompactly) {
  const struct {
    const char* input;
    const char* output;
  } kCases[] = {
      {"\xef\xbb\xbf{}", "{}"},
      {" { \"a\" : [ 1 , true , false , null , \"x\" ] ,\n\"b\":{}}",
       "{\"a\":[1,true,false,null,\"x\"],\"b\":{}}"},
      {"[]", "[]"},
      {"{\"b\":1,\"a\":2}", "{\"b\":1,\"a\":2}"},  // insertion order kept
      {"[1] trailing text", "[1]"},
      {"true", "true"},
      {"\"a/b\"", "\"a\\/b\""},
      {"\"tab\\there\"", "\"tab\\there\""},
      {"\"\\u0001\\u001F\\b\\f\\n\\r\\\"\\\\\"", "\"\\u0001\\u001f\\b\\f\\n\\r\\\"\\\\\""},
      {"\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80\""},
      {"\"\\u00e9\\u4e2d\"", "\"\xc3\xa9\xe4\xb8\xad\""},
      {"\"a\\u0000b\"", "\"a\""},        // the zero byte ends the text
      {"\"\xff\xfe\"", "\"\xff\xfe\""},  // raw bytes are not validated by the parser
  };
  for (const auto& c : kCases) EXPECT_EQ(RoundTrip(c.input), c.output) << c.input;
}

// Walks through the output forms around their borders: 2147483648 is the first value past int32,
// 1e19 still fits 64 unsigned bits and 1e20 does not. Negative numbers below the int32 range fall
// through to the decimal form.
TEST(JsonValueTest, NumberFormats) {
  const struct {
    const char* input;
    const char* output;
  } kCases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.0", "0"},
      {"0.5", "0.500000"},
      {"-0.5", "-0.500000"},
      {"0.1", "0.100000"},
      {"3", "3"},
      {"-2147483648", "-2147483648"},
      {"2147483648", "2147483648"},  // "%u"
      {"3000000000", "3000000000"},
      {"1e19", "10000000000000000000"},  // "%llu"
      {"1e20", "100000000000000000000.000000"},
      {"-3000000000", "-3000000000.000000"},
      {"1.5", "1.500000"},
      {"2.5e3", "2500"},
  };
  for (const auto& c : kCases) EXPECT_EQ(RoundTrip(c.input), c.output) << c.input;
}

// Covers both directions: 0.5 must be read with a point and written with one while the process
// runs under a decimal-comma locale.
TEST(JsonValueTest, NumbersIgnoreTheHostLocale) {
  const char* const kCommaLocales[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  // Copied into a string, because later setlocale calls may overwrite the text it returns.
  const std::string saved = setlocale(LC_NUMERIC, nullptr);
  const char* chosen = nullptr;
  for (const char* name : kCommaLocales) {
    if (setlocale(LC_NUMERIC, name)) {
      chosen = name;
      break;
    }
  }
  // Locale names differ between systems, so without a match the test is skipped, not failed.
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
  const std::string round_trip = RoundTrip("[0.5,1e20]");
  // Restored before the comparison, so that the tests after this one run under the original locale
  // whatever the outcome.
  setlocale(LC_NUMERIC, saved.c_str());
  EXPECT_EQ(round_trip, "[0.500000,100000000000000000000.000000]") << chosen;
}

// Groups bad numbers, broken containers, bad escapes and unpaired surrogates, and cut-off
// literals. Several cases end in the middle of a token, where the parser has to stop at the NUL.
TEST(JsonValueTest, RefusesMalformedTexts) {
  const char* const kCases[] = {
      "",
      "   ",
      "00",
      "01",
      "-01",
      "0e5",
      "-0e5",
      "0x10",
      "-0x10",
      "1e999",
      "-1e999",
      "-inf",
      "-nan",
      "-",
      "+1",
      ".5",
      "[1,]",
      "[1 2]",
      "[1",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{\"a\":1,\"a\":2}",  // duplicate name
      "{\"a\":1",
      "\"abc",
      "\"a\\qb\"",
      "\"a\\u12g4\"",
      "\"a\\u12\"",
      "\"\\ude00\"",
      "\"\\ud83d\"",
      "\"\\ud83dx\"",
      "\"\\ud83d\\u0041\"",
      "\"raw\ttab\"",
      "\"\\",
      "tru",
      "nul",
      "x",
  };
  for (const char* text : kCases) EXPECT_EQ(Parse(text), nullptr) << text;
  EXPECT_EQ(JsonParseText(nullptr), nullptr);
}

// Tests each limit on both sides: the last accepted size and the first refused one.
TEST(JsonValueTest, NestingAndSizeLimits) {
  EXPECT_NE(Parse(Nested(20)), nullptr);
  EXPECT_EQ(Parse(Nested(21)), nullptr);
  EXPECT_EQ(Parse(Nested(20, "1")), nullptr);  // the number sits at depth 20
  // Nineteen brackets take depths 0 to 18, so the object sits at 19, the deepest level allowed.
  EXPECT_NE(Parse(Nested(19, "{}")), nullptr);
  EXPECT_NE(Parse(ObjectWithMembers(960)), nullptr);
  EXPECT_EQ(Parse(ObjectWithMembers(961)), nullptr);
  EXPECT_NE(Parse(ArrayWithItems(122880)), nullptr);
  EXPECT_EQ(Parse(ArrayWithItems(122881)), nullptr);
}

// One object with a member of nearly every type shows what each accessor returns for a match, a
// wrong type and a missing name.
TEST(JsonValueTest, ObjectAccessors) {
  ValuePtr root = Parse(
      "{\"s\":\"text\",\"n\":2.5,\"o\":{\"x\":1},\"t\":true,\"f\":false,\"z\":null,\"ab\":7}");
  ASSERT_NE(root, nullptr);
  JsonObject* object = JsonValueAsObject(root.get());
  ASSERT_NE(object, nullptr);

  EXPECT_STREQ(JsonObjectGetText(object, "s"), "text");
  EXPECT_EQ(JsonObjectGetText(object, "n"), nullptr);
  EXPECT_EQ(JsonObjectGetNumber(object, "n"), 2.5);
  EXPECT_EQ(JsonObjectGetNumber(object, "s"), 0);
  EXPECT_EQ(JsonObjectGetNumber(object, "missing"), 0);
  EXPECT_EQ(JsonObjectGetNumber(JsonObjectGetObject(object, "o"), "x"), 1);
  EXPECT_EQ(JsonObjectGetObject(object, "s"), nullptr);
  EXPECT_EQ(JsonObjectGetBool(object, "t"), 1);
  EXPECT_EQ(JsonObjectGetBool(object, "f"), 0);
  // Null is present but not a boolean, so it gives the same -1 as a missing member, while
  // JsonObjectHas below reports 1.
  EXPECT_EQ(JsonObjectGetBool(object, "z"), -1);
  EXPECT_EQ(JsonObjectGetBool(object, "missing"), -1);
  EXPECT_EQ(JsonObjectHas(object, "z"), 1);
  EXPECT_EQ(JsonObjectHas(object, "Z"), 0);  // names are case-sensitive
  EXPECT_EQ(JsonObjectHasOfType(object, "z", kJsonNull), 1);
  EXPECT_EQ(JsonObjectHasOfType(object, "z", kJsonString), 0);
  // Only the first two characters count, so "abc" finds "ab"; with length 1 it must not match "ab"
  // by prefix.
  EXPECT_EQ(JsonObjectFindN(object, "abc", 2), JsonObjectFind(object, "ab"));
  EXPECT_EQ(JsonObjectFindN(object, "abc", 1), nullptr);
  // Names never hold a zero byte: a length that reaches past one matches nothing.
  EXPECT_EQ(JsonObjectFindN(object, "s\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), nullptr);
  // The stored "ab" has length 2, not 4, so it is ruled out before any bytes are compared.
  EXPECT_EQ(JsonObjectFindN(object, "ab\0c", 4), nullptr);
  EXPECT_EQ(JsonValueAsObject(JsonObjectFind(object, "n")), nullptr);
  EXPECT_EQ(JsonObjectFind(object, "o")->parent, root.get());

  // Null objects and names read as absent.
  EXPECT_EQ(JsonObjectFind(nullptr, "s"), nullptr);
  EXPECT_EQ(JsonObjectFind(object, nullptr), nullptr);
  EXPECT_EQ(JsonObjectGetBool(nullptr, "t"), -1);
  EXPECT_EQ(JsonObjectHas(object, nullptr), 0);
  EXPECT_EQ(JsonValueAsObject(nullptr), nullptr);
}

// Builds a tree by hand and checks the order in the output: replacing "b" keeps it in first place.
TEST(JsonValueTest, BuildsObjectsAndArrays) {
  ValuePtr root(JsonNewObject());
  JsonObject* object = JsonValueAsObject(root.get());
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(JsonObjectSetText(object, "b", "1"), 0);
  EXPECT_EQ(JsonObjectSetText(object, "a", "2"), 0);
  EXPECT_EQ(JsonObjectSetText(object, "b", "3"), 0);  // replaced in place
  // Built while detached and owned by nobody until the append to the root succeeds; from then on
  // the root frees it.
  JsonValue* array = JsonNewArray();
  ASSERT_EQ(JsonArrayAppend(array->u.array, JsonNewText("x")), 0);
  ASSERT_EQ(JsonArrayAppend(array->u.array, JsonNewObject()), 0);
  EXPECT_EQ(JsonObjectAppend(object, "list", array), 0);
  EXPECT_EQ(array->parent, root.get());

  JsonValue* duplicate = JsonNewText("d");
  EXPECT_EQ(JsonObjectAppend(object, "a", duplicate), -1);
  // The refused append did not take ownership, so the value has to be freed here.
  JsonValueFree(duplicate);
  EXPECT_EQ(JsonObjectAppend(nullptr, "a", nullptr), -1);

  EXPECT_EQ(Write(root.get()), "{\"b\":\"3\",\"a\":\"2\",\"list\":[\"x\",{}]}");
}

// Tries both paths of JsonObjectSet, replacing "v" and adding "w". Were either accepted, both
// trees would free the same value at the end of the test.
TEST(JsonValueTest, SetRefusesValuesThatBelongToAnotherObject) {
  ValuePtr first = Parse("{\"v\":\"kept\"}");
  ValuePtr second = Parse("{\"v\":\"other\"}");
  JsonValue* owned = JsonObjectFind(JsonValueAsObject(first.get()), "v");
  EXPECT_EQ(JsonObjectSet(JsonValueAsObject(second.get()), "v", owned), -1);
  EXPECT_EQ(JsonObjectSet(JsonValueAsObject(second.get()), "w", owned), -1);
  EXPECT_EQ(Write(first.get()), "{\"v\":\"kept\"}");
  EXPECT_EQ(Write(second.get()), "{\"v\":\"other\"}");
}

// Pairs the highest valid code point with the first one above it, and covers overlong forms of
// two, three and four bytes, a surrogate, cut-off sequences and stray bytes.
TEST(JsonValueTest, NewTextValidatesUtf8) {
  const struct {
    const char* text;
    bool valid;
  } kCases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe4\xb8\xad", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xc0\x80", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong
      {"\xf0\x80\x80\xaf", false},  // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xc3", false},  // cut short
      {"\xe4\xb8", false},
      {"\x80", false},  // stray continuation byte
      {"a\xc3(", false},
  };
  for (const auto& c : kCases) {
    ValuePtr value(JsonNewText(c.text));
    EXPECT_EQ(value != nullptr, c.valid) << c.text;
  }
  EXPECT_EQ(JsonNewText(nullptr), nullptr);

  // A refused text must leave no trace, not even the member's name.
  ValuePtr root(JsonNewObject());
  EXPECT_EQ(JsonObjectSetText(JsonValueAsObject(root.get()), "bad", "\xc0\x80"), -1);
  EXPECT_EQ(Write(root.get()), "{}");
}

// The text has seven characters, so a size of 8 is the exact fit and 7 is one short because of the
// terminator.
TEST(JsonValueTest, WritesIntoABufferOnlyWhenItFits) {
  ValuePtr value = Parse("{\"a\":1}");
  char buffer[8];
  EXPECT_EQ(JsonWriteToBuffer(value.get(), buffer, 8), 0);
  EXPECT_STREQ(buffer, "{\"a\":1}");
  EXPECT_EQ(JsonWriteToBuffer(value.get(), buffer, 7), -1);
  EXPECT_EQ(JsonWriteToBuffer(nullptr, buffer, 8), -1);
  EXPECT_EQ(JsonWriteToText(nullptr), nullptr);
}

// After parsing, capacity is shrunk to 900, which doubling would take to 1800. The 901st member
// must therefore get a capacity of 960, neither more nor a refusal.
TEST(JsonValueTest, ParsedContainersStillGrowToTheirLimit) {
  ValuePtr root = Parse(ObjectWithMembers(900));
  ASSERT_NE(root, nullptr);
  JsonObject* object = JsonValueAsObject(root.get());
  for (int i = 900; i < 960; ++i) {
    ASSERT_EQ(JsonObjectSetText(object, ("k" + std::to_string(i)).c_str(), "v"), 0) << i;
  }
  // The 961st member is refused; the count below confirms that the failed call changed nothing.
  EXPECT_EQ(JsonObjectSetText(object, "one more", "v"), -1);
  EXPECT_EQ(object->count, 960u);
}

}  // namespace
