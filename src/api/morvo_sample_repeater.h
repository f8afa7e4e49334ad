// Keeps a stream-mode push at its frame rate while the host's screen is still: it keeps the last
// sample buffer the host sent and, on a timer of its own every 50 ms, sends it again once it is
// 100 ms old on the repeater's clock, then on every step until a new buffer comes. The timer
// runs only in a push that has a sample buffer: one fed by sendVideoData has nothing to resend.
//
// Threads: Offer comes from the host's threads, Start and Stop from the host's and the engine's;
// the steps run on the timer's thread. One lock serialises the steps with Offer, so the last
// buffer is never released while a step sends it; Stop joins the timer outside that lock.
#ifndef API_MORVO_SAMPLE_REPEATER_H_
#define API_MORVO_SAMPLE_REPEATER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "api/morvo_repeating_timer.h"

namespace platform {
class SampleBuffer;
}

class MorvoSampleRepeater {
 public:
  // Hands a buffer to the engine at `pts_ms`, first setting the pushed size when
  // `track_size`; false when nothing was sent.
  using Send =
      std::function<bool(const platform::SampleBuffer& sample, int64_t pts_ms, bool track_size)>;

  static constexpr int64_t kIntervalMs = 50;
  static constexpr int64_t kRepeatAfterMs = 100;

  explicit MorvoSampleRepeater(Send send) : send_(std::move(send)) {}
  ~MorvoSampleRepeater() { Stop(); }
  MorvoSampleRepeater(const MorvoSampleRepeater&) = delete;
  MorvoSampleRepeater& operator=(const MorvoSampleRepeater&) = delete;

  // A new buffer from the host: sent at once (the first after Forget sets the pushed size) and
  // kept for the repeats when it was sent; the first kept after Start starts the steps.
  void Offer(const std::shared_ptr<platform::SampleBuffer>& sample, int64_t pts_ms);
  // A push starts: the steps run on a timer from `factory` once a buffer is kept (at once when
  // one is), unless they run already.
  void Start(const MorvoTimerFactory& factory);
  // Ends the steps until the next Start and resets the repeater's clock; the kept buffer stays.
  void Stop();
  // Drops the kept buffer.
  void Forget();
  // One step of the timer.
  void Step();

 private:
  // Starts the timer when a push runs and none does.
  void StartTimer();

  const Send send_;
  std::mutex mu_;
  std::shared_ptr<platform::SampleBuffer> last_;
  int64_t last_pts_ms_ = 0;
  int64_t clock_ms_ = 0;       // the repeater's clock; 0 = not yet set
  bool repeating_ = false;     // resent since the last new buffer
  std::mutex timer_mu_;        // the timer is made and dropped from host and engine threads
  MorvoTimerFactory factory_;  // set while a push runs
  std::unique_ptr<MorvoRepeatingTimer> timer_;
};

#endif  // API_MORVO_SAMPLE_REPEATER_H_
