// Repeating timers of the public pusher and its debug window. A timer runs until destroyed;
// destroying it from inside its own handler is allowed.
#ifndef API_MORVO_REPEATING_TIMER_H_
#define API_MORVO_REPEATING_TIMER_H_

#include <cstdint>
#include <functional>
#include <memory>

class MorvoRepeatingTimer {
 public:
  virtual ~MorvoRepeatingTimer() = default;
};
using MorvoTimerFactory = std::function<std::unique_ptr<MorvoRepeatingTimer>(
    int64_t interval_ms, std::function<void()> fire)>;

// The default timer: a thread that calls `fire` every interval, the first time at once when
// `fire_at_start` is set and one interval after the start otherwise.
std::unique_ptr<MorvoRepeatingTimer> MorvoStartThreadTimer(int64_t interval_ms, bool fire_at_start,
                                                           std::function<void()> fire);

#endif  // API_MORVO_REPEATING_TIMER_H_
