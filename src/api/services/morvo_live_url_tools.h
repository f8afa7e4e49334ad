// The remaining validity of a push URL's authentication time ("auth_key=<unix seconds>-..."),
// measured against the network-corrected clock.
#ifndef API_SERVICES_MORVO_LIVE_URL_TOOLS_H_
#define API_SERVICES_MORVO_LIVE_URL_TOOLS_H_

#include <cstdint>
#include <string>

class MorvoLiveURLTools {
 public:
  // The leading number of the last "auth_key=" value; -1 without a usable one.
  static int64_t getPushURLTimestamp(const std::string& url);
  // The timestamp itself when it is 0 or less; otherwise its distance from now in seconds
  // (negative once expired).
  static int64_t getPushURLValidTime(const std::string& url);
  // Unix seconds of the network-corrected clock (the local clock when it gives nothing).
  static int64_t getCurrentTimeStamp();
  // The whole text is one integer, respectively one decimal number.
  static bool isPureInteger(const std::string& text);
  static bool isPureFloat(const std::string& text);
  // Ends the corrected clock's facade; the next use starts it over.
  static void destory();
  // The device's current date as Unix seconds.
  static double getInternetDate();
};

#endif  // API_SERVICES_MORVO_LIVE_URL_TOOLS_H_
