// Log form of a stream URL of any scheme (lumo, ws, rtmp, ...): scheme, host, port and
// application only. Paths past the application, queries ("?") and user parts ("@") carry
// stream keys and tokens and are masked.
#ifndef COMMON_RTC_RECORDS_LOGGABLE_URL_H_
#define COMMON_RTC_RECORDS_LOGGABLE_URL_H_

#include <string>

namespace qivnet {

// "scheme://host[:port]/app" followed by "/***" when anything was cut; "" for an empty url and
// "<invalid url>" when no scheme and host can be found.
std::string LoggableUrl(const std::string& url);

}  // namespace qivnet

#endif  // COMMON_RTC_RECORDS_LOGGABLE_URL_H_
