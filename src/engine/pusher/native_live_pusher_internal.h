// Names the engine's source files share for their log lines and events; not for plugins.
#ifndef ENGINE_PUSHER_NATIVE_LIVE_PUSHER_INTERNAL_H_
#define ENGINE_PUSHER_NATIVE_LIVE_PUSHER_INTERNAL_H_

#include <cstdint>
#include <string>

#include "common/rtcore/rtc_base/case_compare.h"
#include "common/rtcore/rtc_base/logging.h"

namespace avcore {
class PluginInterface;
}  // namespace avcore

namespace engine {
namespace internal {

constexpr char kEngineTag[] = "NativeLivePusher";
constexpr char kEngineFile[] = "native_live_pusher.cpp";

// The push URL schemes the engine tells apart.
constexpr char kSchemeRtmp[] = "rtmp";
constexpr char kSchemeLumo[] = "lumo";

// True when `url` begins with `scheme` (kSchemeRtmp, kSchemeLumo) in any case, as the RTMP
// client reads its scheme.
inline bool HasScheme(const std::string& url, const char* scheme) {
  return rtc::StartsWithNoCase(url.c_str(), scheme);
}

// A line of the engine's log under its tag and source name.
void EngineLog(rtc::Severity severity, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Drops the data waiting on the plugin's queue and restarts its queue statistics.
void QuiescePlugin(avcore::PluginInterface* plugin);

}  // namespace internal
}  // namespace engine

#endif  // ENGINE_PUSHER_NATIVE_LIVE_PUSHER_INTERNAL_H_
