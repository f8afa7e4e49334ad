/*
 * Converts between bytes and Base64 text. DecodeFromArray splits its flags into three rule groups
 * and takes the input one quantum of up to four characters at a time: ReadQuantum classifies
 * characters through kDecodeTable and applies the parse rules, then the caller assembles bytes and
 * checks padding and left-over bits. A quantum with fewer than four values ends decoding. Encode
 * goes the other way, three bytes at a time.
 */
#include "common/rtcore/rtc_base/base64.h"

#include <array>

namespace rtc {
namespace {

// The markers lie above 63, so they cannot collide with a decoded 6-bit value.
constexpr uint8_t kPad = 253;
constexpr uint8_t kWhite = 254;
constexpr uint8_t kIllegal = 255;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  // Illegal is the default, so bytes from 0x80 up need no entry of their own.
  for (auto& entry : table) entry = kIllegal;
  const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  table['='] = kPad;
  for (char c : {'\t', '\n', '\v', '\f', '\r', ' '}) table[static_cast<uint8_t>(c)] = kWhite;
  return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

struct Quantum {
  uint8_t value[4] = {0, 0, 0, 0};
  size_t byte_len = 0;
  bool padded = false;
};

// Reads up to four 6-bit values from `*pos`, advancing it past what was used.
Quantum ReadQuantum(const char* data, size_t len, size_t* pos, int parse, bool illegal_pads) {
  Quantum q;
  size_t pad_len = 0;
  size_t first_pad = 0;
  const bool lax = parse == Base64::kParseAny;
  while (q.byte_len < 4 && *pos < len) {
    const uint8_t code = kDecodeTable[static_cast<uint8_t>(data[*pos])];
    if (code == kIllegal || (code == kPad && illegal_pads)) {
      if (!lax) break;
    } else if (code == kWhite) {
      if (parse == Base64::kParseStrict) break;
    } else if (code == kPad) {
      // A pad counts only after two characters and while the quantum has room: "TQ==" is accepted,
      // but the first pad of "T===" ends the quantum unless parsing is lax.
      if (q.byte_len < 2 || q.byte_len + pad_len >= 4) {
        if (!lax) break;
      } else {
        if (pad_len == 0) first_pad = *pos;
        ++pad_len;
      }
    } else {
      // Data after a pad ends the quantum; lax parsing instead forgets the pads and goes on
      // filling it.
      if (pad_len > 0) {
        if (!lax) break;
        pad_len = 0;
      }
      q.value[q.byte_len++] = code;
    }
    ++*pos;
  }
  q.padded = q.byte_len + pad_len == 4;
  // Incomplete padding is given back: "TQ=" leaves *pos at 2, so kTermBuffer finds unread input.
  if (!q.padded && pad_len > 0) *pos = first_pad;
  return q;
}

}  // namespace

bool Base64::DecodeFromArray(const char* data, size_t len, int flags, std::vector<uint8_t>* result,
                             size_t* data_used) {
  const int parse = flags & kParseMask;
  const int pad = flags & kPadMask;
  const int term = flags & kTermMask;
  result->clear();
  result->reserve(len);

  bool success = true;
  size_t pos = 0;
  while (pos < len) {
    const Quantum q = ReadQuantum(data, len, &pos, parse, pad == kPadNone);
    const uint8_t a = q.value[0], b = q.value[1], c = q.value[2], d = q.value[3];
    const uint8_t byte0 = static_cast<uint8_t>((a << 2) | (b >> 4));
    const uint8_t byte1 = static_cast<uint8_t>(((b << 4) & 0xF0) | ((c >> 2) & 0x0F));
    const uint8_t byte2 = static_cast<uint8_t>(((c << 6) & 0xC0) | d);
    if (q.byte_len >= 2) result->push_back(byte0);
    if (q.byte_len >= 3) result->push_back(byte1);
    if (q.byte_len == 4) result->push_back(byte2);
    if (q.byte_len < 4) {
      // These are the bits that did not fill a byte. After "TQ" byte1 is 0; after "TR" it is 16,
      // which fails unless kTermAny is set.
      const uint8_t left_over = q.byte_len < 2 ? byte0 : q.byte_len == 2 ? byte1 : byte2;
      if (term != kTermAny && left_over != 0) success = false;
      if (pad == kPadRequired && !q.padded) success = false;
      break;
    }
  }
  if (term == kTermBuffer && pos != len) success = false;
  if (data_used) *data_used = pos;
  return success;
}

std::string Base64::Encode(const uint8_t* data, size_t len) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    const size_t n = len - i < 3 ? len - i : 3;
    // A single last byte 77 gives the group 0x4D0000, so the indices 19 and 16 and the text
    // "TQ==".
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (n > 1) group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (n > 2) group |= data[i + 2];
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += n > 1 ? kAlphabet[(group >> 6) & 63] : '=';
    out += n > 2 ? kAlphabet[group & 63] : '=';
  }
  return out;
}

}  // namespace rtc
