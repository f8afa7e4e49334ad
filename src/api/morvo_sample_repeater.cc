#include "api/morvo_sample_repeater.h"

#include <utility>

void MorvoSampleRepeater::Offer(const std::shared_ptr<platform::SampleBuffer>& sample,
                                int64_t pts_ms) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!send_(*sample, pts_ms, !last_)) return;
    last_ = sample;
    last_pts_ms_ = pts_ms;
    repeating_ = false;
  }
  StartTimer();
}

void MorvoSampleRepeater::Start(const MorvoTimerFactory& factory) {
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    factory_ = factory;
  }
  bool kept;
  {
    std::lock_guard<std::mutex> lock(mu_);
    kept = last_ != nullptr;
  }
  if (kept) StartTimer();
}

void MorvoSampleRepeater::StartTimer() {
  std::lock_guard<std::mutex> lock(timer_mu_);
  if (factory_ && !timer_) timer_ = factory_(kIntervalMs, [this] { Step(); });
}

void MorvoSampleRepeater::Stop() {
  std::unique_ptr<MorvoRepeatingTimer> timer;
  {
    std::lock_guard<std::mutex> lock(timer_mu_);
    factory_ = nullptr;
    timer = std::move(timer_);
  }
  // Joined outside every lock: its step may be waiting for mu_ right now.
  timer.reset();
  std::lock_guard<std::mutex> lock(mu_);
  clock_ms_ = 0;
  last_pts_ms_ = 0;
  repeating_ = false;
}

void MorvoSampleRepeater::Forget() {
  std::lock_guard<std::mutex> lock(mu_);
  last_.reset();
}

void MorvoSampleRepeater::Step() {
  std::lock_guard<std::mutex> lock(mu_);
  if (clock_ms_ == 0) {
    clock_ms_ = last_pts_ms_;
    return;
  }
  // Once the last buffer is 100 ms old it goes again on every step (every 50 ms) until a new
  // one comes; waiting another 100 ms after each resend would halve the frame rate.
  if ((repeating_ || clock_ms_ - last_pts_ms_ >= kRepeatAfterMs) && last_) {
    last_pts_ms_ = clock_ms_;
    repeating_ = true;
    send_(*last_, clock_ms_, false);
  }
  clock_ms_ += kIntervalMs;
}
