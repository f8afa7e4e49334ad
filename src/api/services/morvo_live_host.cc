#include "api/services/morvo_live_host.h"

#include <cctype>
#include <cstdlib>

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
  return url.substr(0, url.find_first_of("?#"));
}
