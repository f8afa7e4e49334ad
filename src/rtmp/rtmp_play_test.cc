/*
 * Checks the aggregate splitter, the metadata reader and the secure-token decoder against bytes
 * built by hand. Three of the tests are tables: small helpers encode FLV tags, AMF0 values or an
 * encrypted token, the loop passes each case to the function under test, and the output starts
 * with a marker value so that a refusal can be seen to leave it alone. The token cases use
 * RTMP_XxteaEncrypt to build their input, so the cipher has its own test against a fixed answer
 * first.
 */
#include "rtmp/rtmp_play.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtmp/log_capture_for_test.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One FLV tag as an aggregate message carries it; `previous` overrides the trailer.
Bytes FlvTag(uint8_t type, uint32_t ms, const Bytes& body, int64_t previous = -1) {
  const uint32_t size = static_cast<uint32_t>(body.size());
  // FLV stores the low 24 bits of the timestamp first and the high byte after them: 0xFFFFFFF0
  // becomes FF FF F0 FF. The last three header bytes are the stream id, 0.
  Bytes t = {type,
             static_cast<uint8_t>(size >> 16),
             static_cast<uint8_t>(size >> 8),
             static_cast<uint8_t>(size),
             static_cast<uint8_t>(ms >> 16),
             static_cast<uint8_t>(ms >> 8),
             static_cast<uint8_t>(ms),
             static_cast<uint8_t>(ms >> 24),
             0,
             0,
             0};
  t.insert(t.end(), body.begin(), body.end());
  // The trailer counts the 11 header bytes too, so a 4-byte body gives 15. -1 stands for "use the
  // right value", which is why the parameter is signed and wider than the field.
  const uint32_t prev = previous >= 0 ? static_cast<uint32_t>(previous) : size + 11;
  t.insert(t.end(), {static_cast<uint8_t>(prev >> 24), static_cast<uint8_t>(prev >> 16),
                     static_cast<uint8_t>(prev >> 8), static_cast<uint8_t>(prev)});
  return t;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct Expected {
  uint8_t type;
  uint32_t ms;
  Bytes body;
};

TEST(RtmpAggregate, SplitsIntoTagsOrRefusesACorruptBody) {
  const Bytes audio = {0xAF, 0x01, 0x21, 0x10};
  const Bytes video = {0x27, 0x01, 0, 0, 0, 0x41};
  Bytes cut = FlvTag(8, 0, audio);
  // Takes a byte from the trailer, not from the body: header, body and trailer need 11 + 4 + 4 =
  // 19 bytes and 18 are left.
  cut.pop_back();
  struct Case {
    const char* name;
    Bytes body;
    uint32_t message_ms;
    bool ok;
    // In the wrap case the tags are 0x20 ms apart across the 32-bit limit, so the second becomes
    // 0xFFFFFFF8 + 0x20 = 0x18. Type 0xE8 has its upper three bits set and must read as 8.
    std::vector<Expected> tags;
  } const kCases[] = {
      {"two tags keep their distance to the first",
       Join({FlvTag(8, 5000, audio), FlvTag(9, 5023, video)}),
       100,
       true,
       {{8, 100, audio}, {9, 123, video}}},
      {"timestamps with their high byte, across a wrap",
       Join({FlvTag(9, 0xFFFFFFF0u, video), FlvTag(8, 0x00000010u, audio)}),
       0xFFFFFFF8u,
       true,
       {{9, 0xFFFFFFF8u, video}, {8, 0x18u, audio}}},
      {"other tag types are skipped",
       Join({FlvTag(0x0F, 0, {1, 2}), FlvTag(18, 7, {0x05})}),
       0,
       true,
       {{18, 7, {0x05}}}},
      {"filter bits of the type are not part of it",
       FlvTag(0xE8, 0, audio),
       0,
       true,
       {{8, 0, audio}}},
      {"an empty aggregate holds no tags", {}, 0, true, {}},
      {"a tag body beyond the message", cut, 0, false, {}},
      {"a header cut short after a good tag",
       Join({FlvTag(8, 0, audio), Bytes(10, 0)}),
       0,
       false,
       {}},
      {"a size of 2^24 - 1", Join({Bytes{8, 0xFF, 0xFF, 0xFF}, Bytes(11, 0)}), 0, false, {}},
      {"a wrong previous-tag size",
       Join({FlvTag(8, 0, audio), FlvTag(9, 0, video, 3)}),
       0,
       false,
       {}},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    std::vector<RtmpMediaTag> tags(1);  // what was there stays
    EXPECT_EQ(RTMP_SplitAggregate(reinterpret_cast<const char*>(c.body.data()),
                                  static_cast<uint32_t>(c.body.size()), c.message_ms, &tags),
              c.ok)
        << c.name;
    // A refusal expects a size of 1, so a good tag in front of the corrupt one must not be
    // appended either. ASSERT ends the test here, because the loop below would index past the end
    // of a shorter vector.
    ASSERT_EQ(tags.size(), c.tags.size() + 1) << c.name;
    for (size_t i = 0; i < c.tags.size(); ++i) {
      EXPECT_EQ(tags[i + 1].type, c.tags[i].type) << c.name;
      EXPECT_EQ(tags[i + 1].timestamp, c.tags[i].ms) << c.name;
      EXPECT_EQ(tags[i + 1].body, c.tags[i].body) << c.name;
    }
    // The corruption message has to appear for refused bodies and stay away for accepted ones, the
    // empty aggregate included.
    EXPECT_EQ(log.Contains("Stream corrupt?!"), !c.ok) << c.name << "\n" << log.All();
  }
}

// Hand-written AMF0 pieces.
void Str(Bytes* b, const std::string& s) {
  // An AMF0 string value: marker 0x02, a 16-bit big-endian length, then the bytes.
  b->insert(b->end(), {0x02, static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())});
  b->insert(b->end(), s.begin(), s.end());
}
void Name(Bytes* b, const std::string& s) {
  // Property names inside an object carry the length and the bytes but no type marker.
  b->insert(b->end(), {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())});
  b->insert(b->end(), s.begin(), s.end());
}
void Num(Bytes* b, const std::string& name, uint8_t high, uint8_t second) {
  Name(b, name);
  // Marker 0x00 and a big-endian double of which the top two bytes are given; the other six are
  // zero. That is enough for small values: 0x4029 is 12.5 and 0x401C is 7.
  b->insert(b->end(), {0x00, high, second, 0, 0, 0, 0, 0, 0});
}
void Bool(Bytes* b, const std::string& name, bool v) {
  Name(b, name);
  b->insert(b->end(), {0x01, static_cast<uint8_t>(v)});
}

TEST(RtmpMetadata, ReadsDurationAndAnnouncedTracks) {
  Bytes ecma;  // onMetaData, ECMA array: duration 12.5, video by codec id, audio off
  Str(&ecma, "onMetaData");
  // An ECMA array starts with marker 0x08 and a 32-bit entry count, here 3.
  ecma.insert(ecma.end(), {0x08, 0, 0, 0, 3});
  Num(&ecma, "duration", 0x40, 0x29);  // 12.5
  Num(&ecma, "videocodecid", 0x40, 0x1C);
  Bool(&ecma, "hasAudio", false);
  // An empty name followed by marker 9 closes the array; an object ends the same way.
  ecma.insert(ecma.end(), {0, 0, 9});
  Bytes framed;  // the encoder's form, with an object: audio by flag, no duration
  Str(&framed, "@setDataFrame");
  Str(&framed, "onMetaData");
  framed.push_back(0x03);
  Bool(&framed, "hasAudio", true);
  Num(&framed, "audiocodecid", 0x40, 0x24);
  framed.insert(framed.end(), {0, 0, 9});
  Bytes other;  // another data message
  Str(&other, "|RtmpSampleAccess");
  // Two well-formed booleans follow, so this message is refused for its name and not for its
  // encoding.
  other.insert(other.end(), {0x01, 1, 0x01, 1});
  Bytes no_values;
  Str(&no_values, "onMetaData");
  Str(&no_values, "x");

  struct Case {
    const char* name;
    Bytes body;
    bool ok;
    double duration;
    bool audio, video;
  } const kCases[] = {
      {"ECMA array", ecma, true, 12.5, false, true},
      {"@setDataFrame with an object", framed, true, 0, true, false},
      {"another data message", other, false, 0, false, false},
      {"values that are no object", no_values, false, 0, false, false},
      {"a marker that cannot be read", {0x07, 0x00}, false, 0, false, false},
      {"empty", {}, false, 0, false, false},
  };
  for (const Case& c : kCases) {
    LogCapture log;
    RtmpMetadata m;
    // -1 differs from the default of 0, so the table can tell two outcomes apart: a refusal keeps
    // -1, while an accepted message without a duration, as in the "@setDataFrame" case, sets it to
    // 0.
    m.duration = -1;  // left as it was on failure
    EXPECT_EQ(RTMP_ReadMetadata(reinterpret_cast<const char*>(c.body.data()),
                                static_cast<uint32_t>(c.body.size()), &m),
              c.ok)
        << c.name;
    EXPECT_EQ(m.received, c.ok) << c.name;
    EXPECT_EQ(m.duration, c.ok ? c.duration : -1) << c.name;
    EXPECT_EQ(m.has_audio, c.audio) << c.name;
    EXPECT_EQ(m.has_video, c.video) << c.name;
  }
}

TEST(RtmpSecureToken, BlockTeaMatchesTheKnownAnswerAndInverts) {
  // An all-zero block under an all-zero key checks the cipher against fixed output. The round
  // trips below could not do that, since a wrong but reversible cipher would pass them.
  const uint32_t zero_key[4] = {};
  uint32_t v[2] = {0, 0};
  RTMP_XxteaEncrypt(v, 2, zero_key);
  EXPECT_EQ(v[0], 0x053704ABu);
  EXPECT_EQ(v[1], 0x575D8C80u);
  const uint32_t key[4] = {0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};
  // Lengths 2, 9, 16 and so on up to 58, starting at the smallest block the cipher accepts.
  for (int n = 2; n <= 60; n += 7) {
    std::vector<uint32_t> words(n);
    for (int i = 0; i < n; ++i) words[i] = 0x9E3779B9u * (i + 1);
    const std::vector<uint32_t> plain = words;
    RTMP_XxteaEncrypt(words.data(), n, key);
    EXPECT_NE(words, plain) << n;
    RTMP_XxteaDecrypt(words.data(), n, key);
    EXPECT_EQ(words, plain) << n;
  }
}

// The server's token as hexadecimal text of `plain` encrypted under `key`.
std::string TokenFor(const std::string& plain, const std::string& key) {
  std::vector<uint8_t> bytes(plain.begin(), plain.end());
  // Pads with zero bytes to whole words and to at least two of them: "short" has 5 bytes and
  // becomes 8, while "abcdefgh" stays at 8 and so has no zero byte to end it.
  bytes.resize(std::max<size_t>(8, (bytes.size() + 3) / 4 * 4), 0);
  uint8_t k8[16] = {};
  // Key bytes past the sixteenth are ignored, and a shorter key keeps the zeros.
  for (size_t i = 0; i < key.size() && i < 16; ++i) k8[i] = static_cast<uint8_t>(key[i]);
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) {
    k[i] =
        k8[4 * i] | (k8[4 * i + 1] << 8) | (k8[4 * i + 2] << 16) | (uint32_t{k8[4 * i + 3]} << 24);
  }
  std::vector<uint32_t> w(bytes.size() / 4);
  for (size_t i = 0; i < w.size(); ++i) {
    w[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) |
           (uint32_t{bytes[4 * i + 3]} << 24);
  }
  RTMP_XxteaEncrypt(w.data(), static_cast<int>(w.size()), k);
  std::string hex;
  char digits[3];
  for (uint32_t word : w) {
    for (int b = 0; b < 4; ++b) {
      // Writes the low byte of the word first, matching the way the words were assembled above: a
      // word 0x64636261 prints as 61626364.
      snprintf(digits, sizeof(digits), "%02x", (word >> (8 * b)) & 0xFF);
      hex += digits;
    }
  }
  return hex;
}

TEST(RtmpSecureToken, DecodesTheServerTokenOrRefusesIt) {
  const std::string key = "a-key-longer-than-16-bytes";
  // Each refused token breaks one rule: 18 digits make 9 bytes, 8 digits make a single word, "zz"
  // spoils a token of valid length, and 4104 digits are whole words but exceed the limit of 4096.
  struct Case {
    const char* name;
    std::string hex;
    bool ok;
    std::string answer;
  } const kCases[] = {
      {"text of whole words", TokenFor("abcdefgh", key), true, "abcdefgh"},
      {"zero bytes end the answer", TokenFor("short", key), true, "short"},
      {"upper-case digits",
       [&] {
         std::string h = TokenFor("Upper", key);
         for (char& c : h) c = static_cast<char>(toupper(c));
         return h;
       }(),
       true, "Upper"},
      {"a partial word", "001122334455667788", false, ""},
      {"fewer than two words", "00112233", false, ""},
      {"not hexadecimal", "00112233445566zz", false, ""},
      {"longer than any token", std::string(kRtmpMaxSecureTokenHex + 8, '0'), false, ""},
  };
  for (const Case& c : kCases) {
    std::string answer = "unchanged";
    EXPECT_EQ(RTMP_DecodeSecureToken(c.hex, key, &answer), c.ok) << c.name;
    EXPECT_EQ(answer, c.ok ? c.answer : "unchanged") << c.name;
  }
}

}  // namespace
