#include "api/services/morvo_live_host.h"

#include <cctype>
#include <cstdlib>

#include "common/rtcore/rtc_base/stream_url.h"

namespace {

constexpr char kDefaultLiveHost[] = "live.lumo.local";

// Letters, digits, '.', '-' and a port after ':'.
bool IsHostText(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != ':') {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string MorvoLiveHost() {
  const char* setting = std::getenv("MORVO_LIVE_HOST");
  if (setting && IsHostText(setting)) return setting;
  return kDefaultLiveHost;
}

std::string MorvoInteractivePushPrefix() { return "lumo://" + MorvoLiveHost() + "/push/"; }

std::string MorvoInteractivePlayPrefix() { return "lumo://" + MorvoLiveHost() + "/play/"; }

std::string MorvoRtcGatewayUrl() {
  const char* setting = std::getenv("MORVO_RTC_GATEWAY_URL");
  return setting ? setting : "";
}

std::string MorvoURLWithoutQuery(const std::string& url) {
  // A user part, or an address whose host cannot be read, is shown in the kit's log form only.
  if (rtc::StreamUrlHasUserPart(url) || rtc::StreamUrlServer(url).empty()) {
    return rtc::LoggableUrl(url);
  }
  return url.substr(0, url.find_first_of("?#"));
}
