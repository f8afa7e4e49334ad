/*
 * Unpacks what a server sends to a player: aggregate messages into single media tags, onMetaData
 * into a few stream facts, and an encrypted token into text. The parsers treat their input as
 * untrusted, checking sizes before each read, and write their output only once the whole input has
 * been accepted, so a false return leaves the caller's data as it was. The XXTEA pair works in
 * place on 32-bit words; the token decoder turns hex into such words, decrypts them and turns them
 * back into bytes.
 */
#include "rtmp/rtmp_play.h"

#include <algorithm>
#include <cstring>

#include "rtmp/amf.h"
#include "rtmp/rtmp_log.h"

namespace {

constexpr uint32_t kFlvTagHeaderSize = 11;
constexpr uint32_t kFlvTagTrailerSize = 4;  // the previous-tag size after each tag
constexpr uint32_t kXxteaDelta = 0x9E3779B9;

uint32_t Be24(const uint8_t* p) { return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2]; }

uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | Be24(p + 1); }

bool IsTagType(uint8_t type) { return type == 8 || type == 9 || type == 18; }

bool TextIs(AmfText text, const char* literal) { return AmfTextEquals(text, AmfTextOf(literal)); }

// An explicit boolean wins, even when false; otherwise the mere presence of the codec id, whatever
// its type or value, counts as yes.
bool Flag(const AmfObject& values, const char* flag, const char* codec_id) {
  const AmfProperty& f = AMF_GetProp(values, AmfTextOf(flag), -1);
  if (f.type == kAmfBoolean) return f.number != 0;
  return AMF_GetProp(values, AmfTextOf(codec_id), -1).type != kAmfInvalid;
}

// The mixing term for word p, from its neighbours y (next) and z (previous). Encryption and
// decryption must pass identical arguments for the same step, or the subtraction does not undo the
// addition.
uint32_t Mx(uint32_t sum, uint32_t y, uint32_t z, int p, uint32_t e, const uint32_t key[4]) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool RTMP_SplitAggregate(const char* body, uint32_t size, uint32_t timestamp,
                         std::vector<RtmpMediaTag>* tags) {
  const auto* data = reinterpret_cast<const uint8_t*>(body);
  std::vector<RtmpMediaTag> found;
  uint32_t first_stamp = 0;
  uint32_t at = 0;
  while (at < size) {
    const uint32_t left = size - at;
    // Guarantees the 15 bytes of header and trailer, so the header reads are in bounds and the
    // subtraction in the next size check cannot wrap.
    if (left < kFlvTagHeaderSize + kFlvTagTrailerSize) {
      RTMP_Log(kRtmpLogError, "%s, Stream corrupt?! %u bytes left at %u", "RTMP_SplitAggregate",
               left, at);
      return false;
    }
    const uint8_t* tag = data + at;
    const uint32_t data_size = Be24(tag + 1);
    if (data_size > left - kFlvTagHeaderSize - kFlvTagTrailerSize) {
      RTMP_Log(kRtmpLogError, "%s, Stream corrupt?! tag of %u bytes with %u left at %u",
               "RTMP_SplitAggregate", data_size, left, at);
      return false;
    }
    // The trailer repeats header plus body: a 5-byte body must be followed by 16. A mismatch means
    // that the tag boundaries can no longer be relied on.
    const uint32_t previous = Be32(tag + kFlvTagHeaderSize + data_size);
    if (previous != data_size + kFlvTagHeaderSize) {
      RTMP_Log(kRtmpLogError, "%s, Stream corrupt?! previous tag size %u, not %u, at %u",
               "RTMP_SplitAggregate", previous, data_size + kFlvTagHeaderSize, at);
      return false;
    }
    // The low 24 bits come first and the top 8 bits follow in a byte of their own.
    const uint32_t stamp = Be24(tag + 4) | (uint32_t{tag[7]} << 24);
    // Taken from the first tag even if its type is skipped below, since all stamps count from it.
    if (at == 0) first_stamp = stamp;
    const uint8_t type = tag[0] & 0x1F;
    if (IsTagType(type)) {
      RtmpMediaTag t;
      t.type = type;
      // With a message timestamp of 5000 and a first stamp of 100, a tag stamped 140 gets 5040.
      t.timestamp = timestamp + (stamp - first_stamp);  // modulo 2^32, as stamps wrap
      t.body.assign(tag + kFlvTagHeaderSize, tag + kFlvTagHeaderSize + data_size);
      found.push_back(std::move(t));
    } else {
      RTMP_Log(kRtmpLogDebug, "%s, skipping tag type 0x%02x", "RTMP_SplitAggregate", type);
    }
    at += kFlvTagHeaderSize + data_size + kFlvTagTrailerSize;
  }
  for (RtmpMediaTag& t : found) tags->push_back(std::move(t));
  return true;
}

bool RTMP_ReadMetadata(const char* body, uint32_t size, RtmpMetadata* out) {
  AmfObject obj;
  if (size == 0 || AMF_DecodeObject(&obj, body, static_cast<int>(size), false) < 0) return false;
  const AmfText none;
  // Arguments are found by position: onMetaData is at 0 with its values at 1, or one further when
  // "@setDataFrame" comes first.
  int at = 0;
  if (TextIs(AMF_GetProp(obj, none, at).text, "@setDataFrame")) ++at;
  const AmfProperty& method = AMF_GetProp(obj, none, at);
  if (method.type != kAmfString || !TextIs(method.text, "onMetaData")) return false;
  const AmfProperty& values = AMF_GetProp(obj, none, at + 1);
  if (values.type != kAmfObject && values.type != kAmfEcmaArray) return false;
  RtmpMetadata m;
  m.received = true;
  const AmfProperty& duration = AMF_GetProp(values.object, AmfTextOf("duration"), -1);
  if (duration.type == kAmfNumber && duration.number >= 0) m.duration = duration.number;
  m.has_audio = Flag(values.object, "hasAudio", "audiocodecid");
  m.has_video = Flag(values.object, "hasVideo", "videocodecid");
  *out = m;
  return true;
}

void RTMP_XxteaEncrypt(uint32_t* v, int n, const uint32_t key[4]) {
  if (n < 2) return;
  uint32_t sum = 0;
  uint32_t z = v[n - 1];
  // Short blocks get more rounds: 32 for 2 words, 19 for 4, 6 from 53 words on.
  for (int rounds = 6 + 52 / n; rounds > 0; --rounds) {
    sum += kXxteaDelta;
    const uint32_t e = (sum >> 2) & 3;
    int p = 0;
    for (; p < n - 1; ++p) {
      const uint32_t y = v[p + 1];
      z = v[p] += Mx(sum, y, z, p, e, key);
    }
    // The last word's next neighbour wraps round to v[0], already changed in this round; p is n -
    // 1 here.
    const uint32_t y = v[0];
    z = v[n - 1] += Mx(sum, y, z, p, e, key);
  }
}

void RTMP_XxteaDecrypt(uint32_t* v, int n, const uint32_t key[4]) {
  if (n < 2) return;
  const int rounds = 6 + 52 / n;
  // Starts at the sum of encryption's last round, modulo 2^32, and counts down as the words are
  // undone from last to first.
  uint32_t sum = static_cast<uint32_t>(rounds) * kXxteaDelta;
  uint32_t y = v[0];
  for (int round = 0; round < rounds; ++round) {
    const uint32_t e = (sum >> 2) & 3;
    int p = n - 1;
    for (; p > 0; --p) {
      const uint32_t z = v[p - 1];
      y = v[p] -= Mx(sum, y, z, p, e, key);
    }
    const uint32_t z = v[n - 1];
    y = v[0] -= Mx(sum, y, z, p, e, key);
    sum -= kXxteaDelta;
  }
}

bool RTMP_DecodeSecureToken(const std::string& hex, const std::string& key, std::string* out) {
  // 16 digits make the two words that XXTEA needs at least; multiples of 8 make whole words.
  if (hex.size() < 16 || hex.size() % 8 != 0 || hex.size() > kRtmpMaxSecureTokenHex) return false;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexDigit(hex[2 * i]);
    const int lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  uint8_t key_bytes[16] = {};
  // Longer keys are cut to 16 bytes, shorter ones filled up with zeros.
  memcpy(key_bytes, key.data(), std::min<size_t>(key.size(), sizeof(key_bytes)));
  uint32_t k[4];
  for (int i = 0; i < 4; ++i) {
    k[i] = uint32_t{key_bytes[4 * i]} | (uint32_t{key_bytes[4 * i + 1]} << 8) |
           (uint32_t{key_bytes[4 * i + 2]} << 16) | (uint32_t{key_bytes[4 * i + 3]} << 24);
  }
  std::vector<uint32_t> words(bytes.size() / 4);
  for (size_t i = 0; i < words.size(); ++i) {
    // Little-endian whatever the host: bytes 01 02 03 04 give 0x04030201. The output loop takes
    // them apart in the same order.
    words[i] = uint32_t{bytes[4 * i]} | (uint32_t{bytes[4 * i + 1]} << 8) |
               (uint32_t{bytes[4 * i + 2]} << 16) | (uint32_t{bytes[4 * i + 3]} << 24);
  }
  RTMP_XxteaDecrypt(words.data(), static_cast<int>(words.size()), k);
  std::string text;
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) {
      const char c = static_cast<char>((w >> (8 * b)) & 0xFF);
      // The text ends at the first zero byte, which drops padding; without one, all the bytes are
      // text. True means well-formed hex, not that the key matched.
      if (c == '\0') {
        *out = text;
        return true;
      }
      text.push_back(c);
    }
  }
  *out = text;
  return true;
}
