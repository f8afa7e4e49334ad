// libav's own log lines (its codecs', demuxers' and the wrapped encoders' messages) would go to
// stderr; the kit prints nothing there itself. Every user of libav calls RouteLibavLogs before
// its first libav call: errors and worse then go through the platform log hook, under the tag
// "libav", and everything quieter is dropped.
#ifndef PLATFORM_SYSTEM_LIBAV_LOG_H_
#define PLATFORM_SYSTEM_LIBAV_LOG_H_

namespace platform {

// Installs libav's log callback once per process; safe from any thread.
void RouteLibavLogs();

}  // namespace platform

#endif  // PLATFORM_SYSTEM_LIBAV_LOG_H_
