// The interactive service's live host and the addresses built on it: the push and play prefixes
// of "lumo" URLs and the host of the mixed stream's CDN address. The host is the setting
// MORVO_LIVE_HOST, "live.lumo.local" without it. The real-time gateway is the setting
// MORVO_RTC_GATEWAY_URL, with no built-in value.
#ifndef API_SERVICES_MORVO_LIVE_HOST_H_
#define API_SERVICES_MORVO_LIVE_HOST_H_

#include <string>

// The live host; a setting holding anything but host characters is ignored.
std::string MorvoLiveHost();
// "lumo://" + host + "/push/" and "/play/".
std::string MorvoInteractivePushPrefix();
std::string MorvoInteractivePlayPrefix();
// The gateway URL, or empty when it is not set.
std::string MorvoRtcGatewayUrl();
// The URL up to its query (push and play URLs carry tokens), so logs and reports show this;
// the kit's log form (rtc::LoggableUrl) for a URL with a user part or no readable host.
std::string MorvoURLWithoutQuery(const std::string& url);

#endif  // API_SERVICES_MORVO_LIVE_HOST_H_
