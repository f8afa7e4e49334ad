#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/hex_encode.h"

namespace rtc {
namespace {

TEST(HexEncodeTest, EncodesWithAndWithoutDelimiter) {
  const char bytes[] = {0x01, static_cast<char>(0xAB)};
  EXPECT_EQ(ToHex(bytes, 2), "01ab");
  EXPECT_EQ(ToHexWithDelimiter(bytes, 2, ':'), "01:ab");
  EXPECT_EQ(ToHex(bytes, 0), "");
  EXPECT_EQ(ToHexWithDelimiter(bytes, 1, ':'), "01");

  char buffer[6];
  EXPECT_EQ(HexEncodeWithDelimiter(buffer, 5, bytes, 2, ':'), 0u) << "6 needed";
  EXPECT_EQ(HexEncodeWithDelimiter(buffer, 6, bytes, 2, ':'), 5u);
  EXPECT_STREQ(buffer, "01:ab");
  EXPECT_EQ(HexEncodeWithDelimiter(buffer, 4, bytes, 2, 0), 0u) << "5 needed";
  EXPECT_EQ(HexEncodeWithDelimiter(buffer, 0, bytes, 0, 0), 0u);
}

TEST(PrintableBytesTest, EscapesEverythingButPrintableAscii) {
  struct Case {
    std::string bytes;
    size_t max;
    std::string text;
  } const kCases[] = {
      {"plain text 123", 64, "plain text 123"},
      {std::string("a\0b", 3), 64, "a\\x00b"},
      {"line\nbreak\r", 64, "line\\x0abreak\\x0d"},
      {"\x1b[31mred\x1b[0m", 64, "\\x1b[31mred\\x1b[0m"},
      {"back\\slash", 64, "back\\x5cslash"},
      {"\x7f\x80\xff", 64, "\\x7f\\x80\\xff"},
      {"abcdef", 4, "abcd...(6 bytes)"},
      {"abcd", 4, "abcd"},
      {"", 64, ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(PrintableBytes(c.bytes, c.max), c.text) << c.text;
  }
  // Whatever the input, the text is printable ASCII and bounded.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  const std::string text = PrintableBytes(all.data(), all.size());
  EXPECT_LE(text.size(), 64u * 4 + 16);
  for (char c : text) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
}

struct DecodeCase {
  const char* text;
  int flags;
  bool ok;
  std::string bytes;
  size_t used;
};

// RFC 4648 test vectors, and a round trip through the strict decoder.
TEST(Base64Test, EncodesWithPadding) {
  const struct {
    const char* in;
    const char* out;
  } kCases[] = {{"", ""},
                {"f", "Zg=="},
                {"fo", "Zm8="},
                {"foo", "Zm9v"},
                {"foob", "Zm9vYg=="},
                {"fooba", "Zm9vYmE="},
                {"foobar", "Zm9vYmFy"}};
  for (const auto& c : kCases) {
    const std::string encoded =
        Base64::Encode(reinterpret_cast<const uint8_t*>(c.in), strlen(c.in));
    EXPECT_EQ(c.out, encoded);
    std::vector<uint8_t> decoded;
    EXPECT_TRUE(Base64::DecodeFromArray(encoded.data(), encoded.size(), Base64::kDecodeStrict,
                                        &decoded, nullptr));
    EXPECT_EQ(std::string(c.in), std::string(decoded.begin(), decoded.end()));
  }
}

TEST(Base64Test, DecodesUnderItsFlags) {
  const int kLaxAny = Base64::kParseAny | Base64::kPadOptional | Base64::kTermChar;
  const DecodeCase kCases[] = {
      {"TWFu", Base64::kDecodeStrict, true, "Man", 4},
      {"TWE=", Base64::kDecodeStrict, true, "Ma", 4},
      {"TQ==", Base64::kDecodeStrict, true, "M", 4},
      {"TWE", Base64::kDecodeStrict, false, "Ma", 3},     // padding required
      {"TW E=", Base64::kDecodeStrict, false, "M", 2},    // no white space; stops at it
      {"TWFu!", Base64::kDecodeStrict, false, "Man", 4},  // input left over
      {"TWFuTWFu", Base64::kDecodeStrict, true, "ManMan", 8},
      {"TW\nE=", Base64::kParseWhite | Base64::kPadRequired | Base64::kTermBuffer, true, "Ma", 5},
      {"T*W@E", kLaxAny, true, "Ma", 5},
      {"TWE", Base64::kParseStrict | Base64::kPadOptional | Base64::kTermBuffer, true, "Ma", 3},
      {"TWE=", Base64::kParseStrict | Base64::kPadNone | Base64::kTermChar, true, "Ma", 3},
      {"TWF", Base64::kParseStrict | Base64::kPadOptional | Base64::kTermChar, false, "Ma", 3},
      {"TWF", Base64::kParseStrict | Base64::kPadOptional | Base64::kTermAny, true, "Ma", 3},
      {"T", Base64::kParseStrict | Base64::kPadOptional | Base64::kTermChar, false, "", 1},
      {"", Base64::kDecodeStrict, true, "", 0},
      {"=", Base64::kDecodeStrict, false, "", 0},
  };
  for (const DecodeCase& c : kCases) {
    std::vector<uint8_t> out = {9, 9};
    size_t used = 99;
    EXPECT_EQ(Base64::DecodeFromArray(c.text, std::string(c.text).size(), c.flags, &out, &used),
              c.ok)
        << c.text << " flags " << c.flags;
    EXPECT_EQ(std::string(out.begin(), out.end()), c.bytes) << c.text;
    EXPECT_EQ(used, c.used) << c.text;
  }
}

TEST(Base64Test, CountIsOptional) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(Base64::DecodeFromArray("TWFu", 4, Base64::kDecodeStrict, &out, nullptr));
  EXPECT_EQ(out.size(), 3u);
}

}  // namespace
}  // namespace rtc
