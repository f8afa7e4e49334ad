// Names the engine's source files share for their log lines and events; not for plugins.
#ifndef ENGINE_PUSHER_NATIVE_LIVE_PUSHER_INTERNAL_H_
#define ENGINE_PUSHER_NATIVE_LIVE_PUSHER_INTERNAL_H_

#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/logging.h"
#include "common/rtcore/rtc_base/stream_url.h"

namespace avcore {
class PluginInterface;
}  // namespace avcore

namespace engine {
namespace internal {

constexpr char kEngineTag[] = "NativeLivePusher";
constexpr char kEngineFile[] = "native_live_pusher.cpp";

// The push transports the engine tells apart by the URL's scheme.
enum class PushScheme { kRtmp, kLumo };
constexpr PushScheme kSchemeRtmp = PushScheme::kRtmp;
constexpr PushScheme kSchemeLumo = PushScheme::kLumo;

// True when `url` is for `scheme`'s transport, by the rule every layer shares (the scheme in
// any case; RTMP with its variants, which its transport refuses).
inline bool HasScheme(const std::string& url, PushScheme scheme) {
  return scheme == PushScheme::kLumo ? rtc::IsLumoUrl(url) : rtc::IsRtmpUrl(url);
}

// A line of the engine's log under its tag and source name.
void EngineLog(rtc::Severity severity, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Drops the data waiting on the plugin's queue and restarts its queue statistics.
void QuiescePlugin(avcore::PluginInterface* plugin);

}  // namespace internal
}  // namespace engine

#endif  // ENGINE_PUSHER_NATIVE_LIVE_PUSHER_INTERNAL_H_
