// The crash records: the stack summary a report yields and the crash description the SDK keeps,
// with the one-line text form of the description file ".crash_desc_info". Fields are joined
// by "|" and the line ends with "|\n".
#ifndef CRASH_CRASH_DESC_INFO_H_
#define CRASH_CRASH_DESC_INFO_H_

#include <cstdint>
#include <string>

namespace avbase {
namespace crash {

inline constexpr char kCrashDescFileName[] = ".crash_desc_info";

struct CrashStackInfo {
  int32_t appFirstIndex = -1;
  int32_t moduleFirstIndex = -1;
  int32_t stackDeep = 0;
  std::string crashTag;
  std::string crashMsg;
  std::string stackId;
};

struct CrashDescInfo {
  std::string crashModule;
  std::string crashTime;
  int32_t crashType = -1;
  std::string crashFileName;
  std::string crashFilePath;
  int32_t captureResult = -1;
  std::string crashId;
  int32_t appFirstIndex = -1;
  int32_t moduleFirstIndex = -1;
  int32_t stackDeep = 0;
  std::string crashTag;
  std::string crashMsg;
  std::string stackId;

  bool operator==(const CrashDescInfo& other) const;
};

// MD5 of the bytes as 32 lower-case hexadecimal digits.
std::string Md5Hex(const std::string& text);
std::string HexEncode(const std::string& bytes);
// An optional "-" then one or more decimal digits.
bool IsNumber(const std::string& text);

// Md5Hex of "appFirst,moduleFirst,deep,tag,msg,".
std::string ComputeStackId(const CrashStackInfo& stack);

// The thirteen fields, each followed by "|" (no line break). "|" and line breaks inside a text
// field are replaced by spaces, so the line always reads back field by field.
std::string FormatCrashDescLine(const CrashDescInfo& desc);

// Parses one description line (thirteen, seven or six fields); false leaves `out` untouched.
bool ParseCrashDescLine(const std::string& text, CrashDescInfo* out);

}  // namespace crash
}  // namespace avbase

#endif  // CRASH_CRASH_DESC_INFO_H_
