/*
 * Turns the JSON text of screen video packages, audio frames and raw pictures into plain structs
 * and tells whether their numbers fit the data. Reading is lenient: a missing or malformed member
 * becomes 0 or empty and the read still succeeds, failing only when the text does not parse to a
 * JSON object. The Usable functions are therefore the second step before the data is touched, as
 * they hold the sizes against limits and against the bytes really decoded.
 */
#include "api/morvo_screen_frame_reader.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/rtcore/rtc_base/base64.h"
#include "common/rtcore/rtc_base/json_value.h"

namespace {

// A number member as an integer in [lo, hi]; absent, not a number or out of range reads as 0.
// Converting an out-of-range double to an integer type is undefined, so range is checked first.
template <typename T>
T IntegerMember(const JsonObject* object, const char* name, double lo, double hi) {
  const JsonValue* value = JsonObjectFind(object, name);
  if (!value || value->type != kJsonNumber) return 0;
  const double number = value->u.number;
  if (!std::isfinite(number) || number < lo || number > hi) return 0;
  // Cuts towards zero: 29.97 reads as 29.
  return static_cast<T>(number);
}

int32_t Int32Member(const JsonObject* object, const char* name) {
  return IntegerMember<int32_t>(object, name, -2147483648.0, 2147483647.0);
}

// Time stamps fit 2^53 microseconds (285 years) exactly in a JSON number.
uint64_t TimeMember(const JsonObject* object, const char* name) {
  return IntegerMember<uint64_t>(object, name, 0.0, 9007199254740992.0);
}

std::vector<uint8_t> BytesMember(const JsonObject* object, const char* name) {
  std::vector<uint8_t> bytes;
  const char* text = JsonObjectGetText(object, name);
  if (!text) return bytes;
  if (!rtc::Base64::DecodeFromArray(
          text, strlen(text),
          rtc::Base64::kParseStrict | rtc::Base64::kPadOptional | rtc::Base64::kTermBuffer, &bytes,
          nullptr)) {
    // Text that fails to decode reads like an absent member, so the size checks below see no
    // bytes.
    bytes.clear();
  }
  return bytes;
}

// The dictionary of `text`, owned by the caller, or null.
JsonValue* ParseDictionary(const std::string& text) {
  if (text.empty()) return nullptr;
  JsonValue* root = JsonParseText(text.c_str());
  // A valid array or number is no dictionary; it is freed here because the caller gets null and
  // could not free it.
  if (root && root->type != kJsonObject) {
    JsonValueFree(root);
    return nullptr;
  }
  return root;
}

bool Positive(int32_t value, int32_t limit) { return value > 0 && value <= limit; }

}  // namespace

bool ReadScreenVideoPackage(const std::string& text, MorvoScreenVideoPackage* out) {
  *out = MorvoScreenVideoPackage();
  JsonValue* root = ParseDictionary(text);
  if (!root) return false;
  const JsonObject* object = root->u.object;
  out->length = Int32Member(object, "length");
  out->width = Int32Member(object, "width");
  out->height = Int32Member(object, "height");
  out->data = BytesMember(object, "data");
  out->pts = TimeMember(object, "pts");
  out->dts = TimeMember(object, "dts");
  out->frameType = Int32Member(object, "frameType");
  out->screenWidth = Int32Member(object, "screenWidth");
  out->screenHeght = Int32Member(object, "screenHeght");
  // The numbers and decoded bytes now live in `out`, so the tree can go.
  JsonValueFree(root);
  return true;
}

bool ReadScreenAudioFrame(const std::string& text, MorvoScreenAudioFrame* out) {
  *out = MorvoScreenAudioFrame();
  JsonValue* root = ParseDictionary(text);
  if (!root) return false;
  const JsonObject* object = root->u.object;
  out->channels = Int32Member(object, "channels");
  out->sampleRate = Int32Member(object, "sampleRate");
  out->size = Int32Member(object, "size");
  out->data = BytesMember(object, "data");
  JsonValueFree(root);
  return true;
}

bool ReadScreenRawFrame(const std::string& text, MorvoScreenRawFrame* out) {
  *out = MorvoScreenRawFrame();
  JsonValue* root = ParseDictionary(text);
  if (!root) return false;
  const JsonObject* object = root->u.object;
  out->width = Int32Member(object, "width");
  out->height = Int32Member(object, "height");
  out->yStride = Int32Member(object, "yStride");
  out->uvStride = Int32Member(object, "uvStride");
  out->data = BytesMember(object, "data");
  JsonValueFree(root);
  return true;
}

// Odd sides are refused because the size below counts height / 2 rows for the uv part: with a
// height of 721 the division would drop half a row.
bool UsableScreenRawFrame(const MorvoScreenRawFrame& frame) {
  if (!Positive(frame.width, kMaxScreenFrameSide) || !Positive(frame.height, kMaxScreenFrameSide) ||
      frame.width % 2 || frame.height % 2 || frame.yStride < frame.width ||
      frame.uvStride < frame.width || frame.yStride > 4 * kMaxScreenFrameSide ||
      frame.uvStride > 4 * kMaxScreenFrameSide) {
    return false;
  }
  // A 1280x720 picture with both strides 1280 needs 1280 * 720 + 1280 * 360 = 1382400 bytes. The
  // products are taken in 64 bits, where two 32-bit factors cannot overflow.
  const int64_t needed = static_cast<int64_t>(frame.yStride) * frame.height +
                         static_cast<int64_t>(frame.uvStride) * (frame.height / 2);
  return static_cast<int64_t>(frame.data.size()) >= needed;
}

int32_t UsableScreenPackageLength(const MorvoScreenVideoPackage& package) {
  if (!Positive(package.length, kMaxScreenPackageBytes) ||
      !Positive(package.width, kMaxScreenFrameSide) ||
      !Positive(package.height, kMaxScreenFrameSide)) {
    return 0;
  }
  // A declared length beyond the decoded bytes is cut to them: length 1000 with 800 bytes gives
  // 800, and empty data gives 0, the same answer as a refusal.
  return std::min<int32_t>(package.length, static_cast<int32_t>(package.data.size()));
}

int32_t UsableScreenAudioSize(const MorvoScreenAudioFrame& frame) {
  if (!Positive(frame.size, kMaxScreenAudioBytes) ||
      !Positive(frame.channels, kMaxScreenAudioChannels) ||
      !Positive(frame.sampleRate, kMaxScreenAudioRate)) {
    return 0;
  }
  // Takes the smaller of declared and decoded size, which is then rounded down to even: 801 bytes
  // give 800, and a single byte gives 0, the same answer as a refusal.
  const int32_t size = std::min<int32_t>(frame.size, static_cast<int32_t>(frame.data.size()));
  // Whole 16-bit samples only.
  return size & ~1;
}
