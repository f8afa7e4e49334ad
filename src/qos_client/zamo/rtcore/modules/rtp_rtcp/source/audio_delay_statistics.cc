/*
 * Collects audio delays sample by sample and publishes minimum, average and maximum when a window
 * closes. On the uplink a capture time waits in a map under its RTP timestamp until the matching
 * packet is sent; on the downlink each SSRC has its own running figures. No timer runs here: a
 * window closes when a sample arrives late enough, so the getters keep returning the old figures
 * while traffic pauses.
 */
#include "qos_client/zamo/rtcore/modules/rtp_rtcp/source/audio_delay_statistics.h"

#include <algorithm>
#include <numeric>

#include "common/rtcore/rtc_base/time_utils.h"

namespace rtcore_qos {
namespace {

constexpr int64_t kWindowMs = 999;   // a window closes after more than this
constexpr int64_t kPeriodMs = 4999;  // stale capture times are dropped after more than this
constexpr size_t kMaxStaleCaptureTimes = 2;

}  // namespace

AudioDelayStatistics& AudioDelayStatistics::Instance() {
  // Initialisation of a function-local static is thread-safe, so concurrent first calls get the
  // same object.
  static AudioDelayStatistics* const instance = new AudioDelayStatistics();  // never destroyed
  return *instance;
}

AudioDelayStatistics::AudioDelayStatistics() { Reset(); }

void AudioDelayStatistics::SetCaptureTime(uint32_t rtp_timestamp, int64_t capture_time_ms) {
  rtc::ScopedCriticalSection lock(&uplink_crit_);
  capture_times_[rtp_timestamp] = capture_time_ms;
}

void AudioDelayStatistics::RebaseTimestamp(uint32_t offset, uint32_t rtp_timestamp) {
  rtc::ScopedCriticalSection lock(&uplink_crit_);
  auto it = capture_times_.find(rtp_timestamp);
  if (it == capture_times_.end()) return;
  const int64_t capture_time_ms = it->second;
  // Erasing before inserting keeps the entry when offset is 0. The sum wraps at 32 bits, as RTP
  // timestamps do.
  capture_times_.erase(it);
  capture_times_[rtp_timestamp + offset] = capture_time_ms;
}

void AudioDelayStatistics::UpdateUplinkDelay(uint32_t rtp_timestamp, int64_t now_ms,
                                             uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&uplink_crit_);
  const int64_t t = rtc::MonotonicMillis();
  auto it = capture_times_.find(rtp_timestamp);
  if (it == capture_times_.end()) return;
  samples_.push_back(static_cast<int>(now_ms - it->second));
  // Each recorded time yields one sample; a second packet with the same timestamp returns above
  // without touching the window timer.
  capture_times_.erase(it);
  if (t - uplink_window_ms_ <= kWindowMs) return;
  // At 0 the timer has not started. The first sample then just sets it below and stays in samples_
  // as part of the first window.
  if (uplink_window_ms_ != 0) {
    uplink_ssrc_ = ssrc;
    if (samples_.empty()) {
      uplink_min_ = -1;
      uplink_max_ = 0;
      uplink_avg_ = 0;
    } else {
      uplink_min_ = *std::min_element(samples_.begin(), samples_.end());
      uplink_max_ = *std::max_element(samples_.begin(), samples_.end());
      // Summed wide: a second of delays far off (a capture time on another clock) overflows int.
      uplink_avg_ = static_cast<int>(std::accumulate(samples_.begin(), samples_.end(), int64_t{0}) /
                                     static_cast<int64_t>(samples_.size()));
    }
    if (t - uplink_period_ms_ > kPeriodMs) {
      uplink_period_ms_ = t;
      // Capture times of frames that never reached the network.
      if (capture_times_.size() > kMaxStaleCaptureTimes) capture_times_.clear();
    }
    samples_.clear();
  }
  uplink_window_ms_ = t;
}

void AudioDelayStatistics::GetSummary(int* min_ms, int* avg_ms, int* max_ms, uint32_t* ssrc) const {
  rtc::ScopedCriticalSection lock(&uplink_crit_);
  *min_ms = uplink_min_;
  *avg_ms = uplink_avg_;
  *max_ms = uplink_max_;
  *ssrc = uplink_ssrc_;
}

void AudioDelayStatistics::UpdateDownlinkDelay(int delay_ms, uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&downlink_crit_);
  const int64_t t = rtc::MonotonicMillis();
  DownlinkEntry& entry = streams_[ssrc];
  entry.sum += delay_ms;
  ++entry.count;
  if (entry.min == -1 || delay_ms < entry.min) entry.min = delay_ms;
  if (delay_ms > entry.max) entry.max = delay_ms;
  // One timer serves all streams: a packet of any SSRC closes the window for every entry. The
  // current sample was added above, so it belongs to the closing window.
  if (t - downlink_window_ms_ <= kWindowMs) return;
  if (downlink_window_ms_ != 0) {
    for (auto& [unused_ssrc, e] : streams_) {
      // A stream without packets in this window keeps its previous average, and the division by
      // zero is avoided.
      if (e.count > 0) e.last_avg = e.sum / e.count;
      e.last_max = e.max;
      e.last_min = e.min;
      e.sum = e.count = e.max = 0;
      e.min = -1;
    }
    if (t - downlink_period_ms_ > kPeriodMs) downlink_period_ms_ = t;
  }
  downlink_window_ms_ = t;
}

void AudioDelayStatistics::GetStreamDelay(uint32_t ssrc, int* max_ms, int* min_ms,
                                          int* avg_ms) const {
  rtc::ScopedCriticalSection lock(&downlink_crit_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) return;
  *max_ms = it->second.last_max;
  *min_ms = it->second.last_min;
  *avg_ms = it->second.last_avg;
}

void AudioDelayStatistics::RemoveStream(uint32_t ssrc) {
  rtc::ScopedCriticalSection lock(&downlink_crit_);
  streams_.erase(ssrc);
  // Restarts the timer with the last stream gone, so the first packet of a later stream opens a
  // window instead of closing a stale one.
  if (streams_.empty()) downlink_window_ms_ = downlink_period_ms_ = 0;
}

void AudioDelayStatistics::ResetUplink() {
  rtc::ScopedCriticalSection lock(&uplink_crit_);
  uplink_ssrc_ = 0;
  uplink_min_ = 0;
  uplink_max_ = 0;
  uplink_avg_ = -1;
  uplink_window_ms_ = uplink_period_ms_ = 0;
  capture_times_.clear();
  samples_.clear();
}

void AudioDelayStatistics::Reset() {
  // This takes and releases the uplink lock before the downlink lock is taken, so the halves are
  // cleared one after the other, not as one step.
  ResetUplink();
  rtc::ScopedCriticalSection lock(&downlink_crit_);
  streams_.clear();
  downlink_window_ms_ = downlink_period_ms_ = 0;
}

}  // namespace rtcore_qos
