/*
 * Reads seconds from an installed replacement or the wall clock, one mutex guarding the
 * replacement, and turns such times into local-time text.
 */
#include "api/morvo_push_overlay_clock.h"

#include <sys/time.h>

#include <ctime>
#include <mutex>

namespace {

std::mutex g_mutex;
std::function<double()>& Clock() {
  static std::function<double()> clock;
  return clock;
}

}  // namespace

double MorvoOverlayNow() {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The replacement runs with the lock held, so it must not call back into this clock: that
    // would lock the same mutex twice.
    if (Clock()) return Clock()();
  }
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_usec) / 1e6;
}

std::string MorvoOverlayTimeLabel(double seconds, const char* format) {
  const time_t whole = static_cast<time_t>(seconds);
  tm local{};
  localtime_r(&whole, &local);
  char text[32];
  // strftime returns 0 when the text does not fit the 32 bytes, which gives an empty label.
  return strftime(text, sizeof(text), format, &local) ? std::string(text) : std::string();
}

void MorvoOverlaySetClockForTesting(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Clock() = std::move(clock);
}
