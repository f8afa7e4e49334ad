/*
 * Turns a crash description into one line of text and back, and derives the MD5 ids that go with
 * it. Writing cleans the fields of separators and joins them in a fixed order; reading splits at
 * "|" and hands each piece, with its position, to one switch that checks and stores it. The two
 * sides share only that order and kFieldCount, so a field added or moved on one side has to change
 * on the other as well.
 */
#include "crash/crash_desc_info.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

#include "common/rtcore/rtc_base/hex_encode.h"
#include "common/rtcore/rtc_base/message_digest.h"

namespace avbase {
namespace crash {
namespace {

constexpr int kFieldCount = 13;
constexpr int kMaxCrashType = 4;

// The IsNumber check comes first because strtoll alone would accept leading blanks, a "+" and
// trailing letters. errno is cleared since strtoll sets it on overflow but does not reset it.
// "2147483648" fits long long but is refused as one above the int32_t maximum, leaving *value as
// it was.
bool ParseInt32(const std::string& text, int32_t* value) {
  if (!IsNumber(text)) return false;
  errno = 0;
  const long long parsed = strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || parsed < std::numeric_limits<int32_t>::min() ||
      parsed > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  *value = static_cast<int32_t>(parsed);
  return true;
}

std::string CleanField(const std::string& text) {
  std::string clean = text;
  for (char& c : clean) {
    if (c == '|' || c == '\n' || c == '\r') c = ' ';
  }
  return clean;
}

// Stores field `index` (0-based) into `desc`; false when it fails its check.
bool StoreField(int index, const std::string& field, CrashDescInfo* desc) {
  switch (index) {
    case 0:
      desc->crashModule = field;
      return true;
    case 1:
      desc->crashTime = field;
      return IsNumber(field);
    case 2:
      return ParseInt32(field, &desc->crashType) && desc->crashType >= 0 &&
             desc->crashType <= kMaxCrashType;
    case 3:
      desc->crashFileName = field;
      return true;
    case 4:
      desc->crashFilePath = field;
      return true;
    case 5:
      // Compared as text, so "01" is refused although it is a number.
      if (field != "0" && field != "1") return false;
      desc->captureResult = field == "1" ? 1 : 0;
      return true;
    case 6:
      desc->crashId = field;
      return true;
    case 7:
      return ParseInt32(field, &desc->appFirstIndex);
    case 8:
      return ParseInt32(field, &desc->moduleFirstIndex);
    case 9:
      return ParseInt32(field, &desc->stackDeep);
    case 10:
      desc->crashTag = field;
      return true;
    case 11:
      desc->crashMsg = field;
      return true;
    case 12:
      desc->stackId = field;
      return true;
  }
  return false;
}

}  // namespace

bool CrashDescInfo::operator==(const CrashDescInfo& o) const {
  return crashModule == o.crashModule && crashTime == o.crashTime && crashType == o.crashType &&
         crashFileName == o.crashFileName && crashFilePath == o.crashFilePath &&
         captureResult == o.captureResult && crashId == o.crashId &&
         appFirstIndex == o.appFirstIndex && moduleFirstIndex == o.moduleFirstIndex &&
         stackDeep == o.stackDeep && crashTag == o.crashTag && crashMsg == o.crashMsg &&
         stackId == o.stackId;
}

std::string HexEncode(const std::string& bytes) { return rtc::ToHex(bytes.data(), bytes.size()); }

// The size returned by ComputeDigest decides how many bytes are encoded: 16 give 32 digits and 0
// gives an empty string, so unwritten digest bytes are not read.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[16];
  const size_t size = rtc::ComputeDigest("md5", text.data(), text.size(), digest, sizeof(digest));
  return HexEncode(std::string(reinterpret_cast<const char*>(digest), size));
}

bool IsNumber(const std::string& text) {
  const size_t start = !text.empty() && text[0] == '-' ? 1 : 0;
  // The text must be longer than its sign: "" (0 <= 0) and "-" (1 <= 1) both fail here.
  if (text.size() <= start) return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// The record's own stackId plays no part. Indexes 2 and 3, depth 9, tag "a" and message "b" are
// hashed as "2,3,9,a,b,"; another order or other commas would give the same stack a different id.
std::string ComputeStackId(const CrashStackInfo& stack) {
  return Md5Hex(std::to_string(stack.appFirstIndex) + "," + std::to_string(stack.moduleFirstIndex) +
                "," + std::to_string(stack.stackDeep) + "," + stack.crashTag + "," +
                stack.crashMsg + ",");
}

std::string FormatCrashDescLine(const CrashDescInfo& d) {
  const std::string fields[kFieldCount] = {d.crashModule,
                                           d.crashTime,
                                           std::to_string(d.crashType),
                                           d.crashFileName,
                                           d.crashFilePath,
                                           std::to_string(d.captureResult),
                                           d.crashId,
                                           std::to_string(d.appFirstIndex),
                                           std::to_string(d.moduleFirstIndex),
                                           std::to_string(d.stackDeep),
                                           d.crashTag,
                                           d.crashMsg,
                                           d.stackId};
  std::string line;
  for (const std::string& field : fields) line += CleanField(field) + "|";
  return line;
}

bool ParseCrashDescLine(const std::string& text, CrashDescInfo* out) {
  CrashDescInfo desc;
  int count = 0;
  size_t position = 0;
  while (position < text.size()) {
    const size_t bar = text.find('|', position);
    // Text after the last "|" is not a field, which lets a trailing line break through.
    if (bar == std::string::npos) break;
    const std::string field = text.substr(position, bar - position);
    // Refuses an empty field, as in "a||b|", and a fourteenth one.
    if (field.empty() || count == kFieldCount) return false;
    if (!StoreField(count, field, &desc)) return false;
    position = bar + 1;
    ++count;
  }
  // Short lines are topped up to thirteen: six fields gain 1 for the derived crashId and 6 for the
  // unset stack fields, seven gain only the 6. Five fields end at 12 and eight at 14, so both are
  // refused.
  if (desc.crashId.empty()) {
    desc.crashId = Md5Hex(desc.crashFilePath);
    ++count;
  }
  if (desc.stackId.empty()) count += 6;
  if (count != kFieldCount) return false;
  *out = desc;
  return true;
}

}  // namespace crash
}  // namespace avbase
