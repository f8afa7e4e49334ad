// Small text checks of the report family.
#ifndef REPORT_QIV_LIVE_STRING_UTILS_H_
#define REPORT_QIV_LIVE_STRING_UTILS_H_

#include <string>

class QivLiveStringUtils {
 public:
  static bool isEmpty(const std::string& text) { return text.empty(); }
  static bool isNotEmpty(const std::string& text) { return !text.empty(); }
  // True when `sub` occurs in `text`.
  static bool stringA(const std::string& text, const std::string& sub);
  // After removing white space and line breaks: a length that is a multiple of 4 and only
  // characters of the Base64 alphabet and "=".
  static bool isBase64Data(const std::string& text);
};

// Text helpers of the event reports.
class QivLiveEventReportStringTools {
 public:
  // Milliseconds since 1970 as "%.0f".
  static std::string getCurrentzTimeStamp();
  // The local time as "yyyy-MM-dd hh:mm:ss SSS" (12-hour clock).
  static std::string getCurrentTimeFormat();
};

#endif  // REPORT_QIV_LIVE_STRING_UTILS_H_
