// Counts the jitter buffer's output blocks (one tick per 10 ms pull). Stopwatches and countdowns
// measure time in those ticks and are owned by their users; the timer must outlive them.
#ifndef QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TICK_TIMER_H_
#define QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TICK_TIMER_H_

#include <cstdint>
#include <limits>
#include <memory>

namespace rtcore_qos {

class TickTimer {
 public:
  class Stopwatch {
   public:
    explicit Stopwatch(const TickTimer& ticktimer)
        : ticktimer_(ticktimer), starttick_(ticktimer.ticks()) {}
    uint64_t ElapsedTicks() const { return ticktimer_.ticks() - starttick_; }
    // The largest value when the product would overflow.
    uint64_t ElapsedMs() const {
      const uint64_t elapsed = ElapsedTicks();
      const uint64_t ms_per_tick = static_cast<uint64_t>(ticktimer_.ms_per_tick());
      if (ms_per_tick != 0 && elapsed > std::numeric_limits<uint64_t>::max() / ms_per_tick)
        return std::numeric_limits<uint64_t>::max();
      return elapsed * ms_per_tick;
    }

   private:
    const TickTimer& ticktimer_;
    const uint64_t starttick_;
  };

  class Countdown {
   public:
    Countdown(const TickTimer& ticktimer, uint64_t ticks_to_count)
        : stopwatch_(ticktimer.GetNewStopwatch()), ticks_to_count_(ticks_to_count) {}
    bool Finished() const { return stopwatch_->ElapsedTicks() >= ticks_to_count_; }

   private:
    const std::unique_ptr<Stopwatch> stopwatch_;
    const uint64_t ticks_to_count_;
  };

  TickTimer() = default;
  explicit TickTimer(int ms_per_tick) : ms_per_tick_(ms_per_tick) {}
  TickTimer(const TickTimer&) = delete;
  TickTimer& operator=(const TickTimer&) = delete;

  void Increment() { ++ticks_; }
  uint64_t ticks() const { return ticks_; }
  int ms_per_tick() const { return ms_per_tick_; }

  std::unique_ptr<Stopwatch> GetNewStopwatch() const { return std::make_unique<Stopwatch>(*this); }
  std::unique_ptr<Countdown> GetNewCountdown(uint64_t ticks_to_count) const {
    return std::make_unique<Countdown>(*this, ticks_to_count);
  }

 private:
  uint64_t ticks_ = 0;
  const int ms_per_tick_ = 10;
};

}  // namespace rtcore_qos

#endif  // QOS_CLIENT_ZAMO_RTCORE_MODULES_AUDIO_CODING_AUDIOJB_TICK_TIMER_H_
