/*
 * Stateless text checks, plus two formatters that each read the wall clock afresh, so two calls in
 * a row may describe different moments.
 */
#include "report/qiv_live_string_utils.h"

#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

bool QivLiveStringUtils::stringA(const std::string& text, const std::string& sub) {
  return text.find(sub) != std::string::npos;
}

bool QivLiveStringUtils::isBase64Data(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  size_t length = 0;
  for (const char c : text) {
    if (isspace(static_cast<unsigned char>(c))) continue;
    // strchr also matches the terminator of the alphabet, so a NUL byte has to be rejected first.
    if (c == '\0' || !strchr(kAlphabet, c)) return false;
    ++length;
  }
  // Empty or all-blank text passes, since 0 % 4 is 0.
  return length % 4 == 0;
}

std::string QivLiveEventReportStringTools::getCurrentzTimeStamp() {
  timeval now{};
  gettimeofday(&now, nullptr);
  char text[32];
  // Rounds to the nearest millisecond: 1 s and 999600 us give "2000".
  snprintf(text, sizeof(text), "%.0f", now.tv_sec * 1000.0 + now.tv_usec / 1000.0);
  return text;
}

std::string QivLiveEventReportStringTools::getCurrentTimeFormat() {
  timeval now{};
  gettimeofday(&now, nullptr);
  const time_t seconds = now.tv_sec;
  tm parts{};
  localtime_r(&seconds, &parts);
  char text[48];
  const size_t used = strftime(text, sizeof(text), "%Y-%m-%d %I:%M:%S", &parts);
  // Appends at the terminator strftime left; the division truncates, so 7900 us becomes " 007".
  snprintf(text + used, sizeof(text) - used, " %03d", static_cast<int>(now.tv_usec / 1000));
  return text;
}
