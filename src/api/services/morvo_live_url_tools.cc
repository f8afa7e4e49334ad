/*
 * Reads the authentication time out of a push URL and tells how many seconds remain, using the
 * network-corrected clock with the local clock as fallback. The parsing is strict: the text before
 * the first dash must be one whole number, or the URL counts as having no usable time.
 */
#include "api/services/morvo_live_url_tools.h"

#include <sys/time.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/network_clock/ntp_net_work_time.h"

namespace {

constexpr char kAuthKey[] = "auth_key";
constexpr char kAuthKeyParameter[] = "auth_key=";

// Skips the leading white space a scanner would skip.
const char* SkipSpace(const char* text) {
  while (isspace(static_cast<unsigned char>(*text))) ++text;
  return text;
}

int64_t LocalUnixSeconds() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

}  // namespace

bool MorvoLiveURLTools::isPureInteger(const std::string& text) {
  const char* start = SkipSpace(text.c_str());
  // Rejects blank text and text with an embedded null character, at which strlen stops short of
  // the string's real size.
  if (*start == '\0' || strlen(start) != text.size() - (start - text.c_str())) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an older error would otherwise fail a
  // valid number.
  errno = 0;
  strtoll(start, &end, 10);
  return end != start && *end == '\0' && errno == 0;
}

bool MorvoLiveURLTools::isPureFloat(const std::string& text) {
  const char* start = SkipSpace(text.c_str());
  if (*start == '\0' || strlen(start) != text.size() - (start - text.c_str())) return false;
  // Decimal numbers only: no hexadecimal, infinity or NaN forms.
  if (strspn(start, "0123456789+-.eE") != strlen(start)) return false;
  char* end = nullptr;
  strtod(start, &end);
  return end != start && *end == '\0';
}

int64_t MorvoLiveURLTools::getPushURLTimestamp(const std::string& url) {
  if (url.find(kAuthKey) == std::string::npos) return -1;
  const size_t last = url.rfind(kAuthKeyParameter);
  const std::string value =
      last == std::string::npos ? url : url.substr(last + strlen(kAuthKeyParameter));
  // Without a dash the whole rest is taken, so "2000&x=1" is not a number and gives -1. A value
  // that starts with a dash leaves an empty text, also -1.
  const std::string first = value.substr(0, value.find('-'));
  if (!isPureInteger(first)) return -1;
  return strtoll(first.c_str(), nullptr, 10);
}

int64_t MorvoLiveURLTools::getPushURLValidTime(const std::string& url) {
  const int64_t timestamp = getPushURLTimestamp(url);
  if (timestamp <= 0) return timestamp;
  return timestamp - getCurrentTimeStamp();
}

int64_t MorvoLiveURLTools::getCurrentTimeStamp() {
  // Up to three readings are tried before the local clock is used. Milliseconds are cut to whole
  // seconds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int64_t now_ms = NtpNetWorkTime::CurrentNetworkTimeMs();
    if (now_ms > 0) return now_ms / 1000;
  }
  return LocalUnixSeconds();
}

void MorvoLiveURLTools::destory() { NtpNetWorkTime::destroyInstance(); }

// The web date fetch has no host here (none is configured) and its answer was never used:
// the device's date is the result.
double MorvoLiveURLTools::getInternetDate() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_sec + now.tv_usec / 1e6;
}
